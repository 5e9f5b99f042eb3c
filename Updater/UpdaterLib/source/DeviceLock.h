#pragma once
#include "FileLock.h"
#include "UpdaterDisplayInterface.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

// Keeps a second Updater run away from a device while this one transfers to it. The lock is a
// FileLock on the hidden file ".lock" in the device's store directory. It keeps transfers apart
// only: the device's history has a lock of its own (AttributeFile), so that a download can be
// recorded while a transfer runs.
class DeviceLock {
  public:
    // How long a second run waits for the first before it refuses.
    static constexpr uint32_t kDefaultWaitMs = 2000;

    // Takes the lock of the device whose store directory is given, waiting at most waitMs for
    // another run to let it go. Null, after telling the user which device is busy, when it
    // stays taken or cannot be made.
    static std::unique_ptr<DeviceLock> acquire(UpdaterDisplayInterface *display,
                                               const std::string &deviceDirectory, uint32_t serial,
                                               uint32_t waitMs = kDefaultWaitMs);
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

  private:
    explicit DeviceLock(std::unique_ptr<FileLock> held) : held(std::move(held)) {}

    std::unique_ptr<FileLock> held;
};
