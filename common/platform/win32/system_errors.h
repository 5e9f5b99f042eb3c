#pragma once
// The system's error codes in the terms the library's callers read: errno values, which their
// diagnostics print with strerror.

#include <quillmark/vErr.h>

#include <windows.h>

namespace platform {

int errnoFor(DWORD error);
// Sets errno from GetLastError(), keeping the last error itself for the caller.
void setErrnoFromLastError();
// vErrNone when the system call succeeded, else failure with errno set from the call's error.
vErr unlessFailed(BOOL succeeded, vErr failure);

} // namespace platform
