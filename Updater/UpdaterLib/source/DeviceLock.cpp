#include "DeviceLock.h"

#include "Messages.h"
#include "PathJoin.h"

#include <quillmark/vTime.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char *kLockFileName = ".lock";
constexpr uint32_t kRetryStepMs = 50;

// A write open of the lock file takes its exclusive lock or fails at once; EWOULDBLOCK tells
// that another process holds it.
vFileHandle tryLock(const std::string &path, bool &heldElsewhere) {
    vFileHandle file = vFile_Open(path.c_str(), vFileModeWrite);
    heldElsewhere = file == nullptr && (errno == EWOULDBLOCK || errno == EAGAIN);
    return file;
}

} // namespace

std::unique_ptr<DeviceLock> DeviceLock::acquire(UpdaterDisplayInterface *display,
                                                const std::string &deviceDirectory, uint32_t serial,
                                                uint32_t waitMs) {
    std::string path = joinPath(deviceDirectory, {kLockFileName});
    uint32_t start = vTime_GetMSTicks();
    bool heldElsewhere = false;
    vFileHandle file = tryLock(path, heldElsewhere);
    while (file == nullptr && heldElsewhere && vTime_GetMSTicks() - start < waitMs) {
        vTime_MSSleep(kRetryStepMs);
        file = tryLock(path, heldElsewhere);
    }
    if (file != nullptr) {
        debugPrint(DEBUG_Updater, "Device %08X locked [%s]\n", serial, path.c_str());
        return std::unique_ptr<DeviceLock>(new DeviceLock(file));
    }
    if (heldElsewhere) {
        displayMessage(display, 1,
                       "Device %08X is in use by another Updater; try again when it has finished",
                       serial);
    } else {
        displayMessage(display, 1, "Could not lock device %08X in %s: %s", serial,
                       deviceDirectory.c_str(), std::strerror(errno));
    }
    return nullptr;
}

DeviceLock::~DeviceLock() {
    vFile_Close(&file);
}
