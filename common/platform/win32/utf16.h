#pragma once
// The library speaks UTF-8; the system's wide calls speak UTF-16. Every text crosses here at the
// call, so that paths and names outside ASCII work.

#include <string>

namespace platform {

// False, with errno EINVAL, for a text that is not valid UTF-8.
bool toUtf16(const char *text, std::wstring *wide);
bool toUtf8(const wchar_t *wide, std::string *text);
// Copies the UTF-8 form of wide into buffer: false when it does not fit, terminator included.
bool copyAsUtf8(const wchar_t *wide, char *buffer, std::size_t size);

} // namespace platform
