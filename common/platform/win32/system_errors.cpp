/*
 * Translates Windows error codes into errno values by looking them up in a table.
 * setErrnoFromLastError and unlessFailed build on errnoFor, so a failed system call leaves errno
 * set while GetLastError still reports the original code.
 */
#include "platform/win32/system_errors.h"

#include <cerrno>

namespace platform {

namespace {

struct ErrorMapping {
    DWORD error;
    int number;
};

// A refused lock reads as EWOULDBLOCK, as a refused advisory lock does elsewhere: the callers
// tell a file held by another writer by it.
constexpr ErrorMapping kErrorMappings[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_LOCK_VIOLATION, EWOULDBLOCK},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_NOT_SAME_DEVICE, EXDEV},
    {ERROR_BROKEN_PIPE, EPIPE},
};

} // namespace

// Scans the table in order and returns the first match. Any code absent from the table becomes
// EIO.
int errnoFor(DWORD error) {
    for (const ErrorMapping &mapping : kErrorMappings) {
        if (mapping.error == error) {
            return mapping.number;
        }
    }
    return EIO;
}

void setErrnoFromLastError() {
    DWORD error = GetLastError();
    errno = errnoFor(error);
    // Writes the code read above back after errno is set, so a later GetLastError by the caller
    // still returns it even if setting errno changed the last error.
    SetLastError(error);
}

vErr unlessFailed(BOOL succeeded, vErr failure) {
    // Any nonzero BOOL counts as success, not only TRUE.
    if (succeeded != 0) {
        return vErrNone;
    }
    setErrnoFromLastError();
    return failure;
}

} // namespace platform
