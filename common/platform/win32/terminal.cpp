#include "platform/platform.h"

#include <io.h>
#include <windows.h>

namespace platform {

// A console answers GetConsoleMode; the NUL device, which _isatty also takes for a character
// device, does not.
bool isTerminal(std::FILE *stream) {
    if (stream == nullptr) {
        return false;
    }
    int descriptor = _fileno(stream);
    if (descriptor < 0) {
        return false;
    }
    auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

} // namespace platform
