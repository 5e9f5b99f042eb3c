#pragma once
#include "UpdaterDisplayInterface.h"

#include <quillmark/vFile.h>

#include <cstdint>
#include <memory>
#include <string>

// Keeps a second Updater run away from a device while this one transfers to it and records the
// transfer. The lock is an advisory lock on a hidden file in the device's store directory, so
// the kernel drops it with the process however that ends; it is released when the object goes.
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
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

  private:
    explicit DeviceLock(vFileHandle file) : file(file) {}

    vFileHandle file;
};
