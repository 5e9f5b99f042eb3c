#include "FileLock.h"

#include <quillmark/vTime.h>

#include <cerrno>

namespace {

constexpr uint32_t kRetryStepMs = 50;

// A write open of the lock file takes its exclusive lock or fails at once; EWOULDBLOCK tells
// that another process holds it.
vFileHandle tryLock(const std::string &path, bool &heldElsewhere) {
    vFileHandle file = vFile_Open(path.c_str(), vFileModeWrite);
    heldElsewhere = file == nullptr && (errno == EWOULDBLOCK || errno == EAGAIN);
    return file;
}

} // namespace

std::unique_ptr<FileLock> FileLock::acquire(const std::string &path, uint32_t waitMs,
                                            bool &heldElsewhere) {
    uint32_t start = vTime_GetMSTicks();
    vFileHandle file = tryLock(path, heldElsewhere);
    while (file == nullptr && heldElsewhere && vTime_GetMSTicks() - start < waitMs) {
        vTime_MSSleep(kRetryStepMs);
        file = tryLock(path, heldElsewhere);
    }
    if (file == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<FileLock>(new FileLock(file));
}

FileLock::~FileLock() {
    vFile_Close(&file);
}
