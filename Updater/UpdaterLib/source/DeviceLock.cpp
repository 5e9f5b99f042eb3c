/*
 * Takes the exclusive per-device lock, a FileLock on ".lock" in the device's directory, which
 * another run may hold. On failure it reports why to the display, either another run or a system
 * error, and returns null.
 */
#include "DeviceLock.h"

#include "Messages.h"
#include "PathJoin.h"

#include <cerrno>
#include <cstring>

namespace {
constexpr const char *kLockFileName = ".lock";
}

std::unique_ptr<DeviceLock> DeviceLock::acquire(UpdaterDisplayInterface *display,
                                                const std::string &deviceDirectory, uint32_t serial,
                                                uint32_t waitMs) {
    std::string path = joinPath(deviceDirectory, {kLockFileName});
    bool heldElsewhere = false;
    // A lock still held by another run after waitMs counts as held elsewhere; any other failure
    // leaves heldElsewhere false.
    if (std::unique_ptr<FileLock> held = FileLock::acquire(path, waitMs, heldElsewhere)) {
        debugPrint(DEBUG_Updater, "Device %08X locked [%s]\n", serial, path.c_str());
        return std::unique_ptr<DeviceLock>(new DeviceLock(std::move(held)));
    }
    if (heldElsewhere) {
        displayMessage(display, 1,
                       "Device %08X is in use by another Updater; try again when it has finished",
                       serial);
    } else {
        // errno is read right after the failed attempt, before any other call can change it.
        displayMessage(display, 1, "Could not lock device %08X in %s: %s", serial,
                       deviceDirectory.c_str(), std::strerror(errno));
    }
    return nullptr;
}
