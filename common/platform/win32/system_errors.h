#pragma once
// The system's error codes in the terms the library's callers read: errno values, which their
// diagnostics print with strerror.

#include <windows.h>

namespace platform {

int errnoFor(DWORD error);
// Sets errno from GetLastError(), keeping the last error itself for the caller.
void setErrnoFromLastError();

} // namespace platform
