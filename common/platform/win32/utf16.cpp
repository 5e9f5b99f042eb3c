/*
 * Converts text between UTF-8 and UTF-16 with the Windows conversion calls: each conversion first
 * asks for the length, terminator included, then fills a string of that size.
 */
#include "platform/win32/utf16.h"

#include <windows.h>

#include <cerrno>
#include <cstring>

namespace platform {

bool toUtf16(const char *text, std::wstring *wide) {
    wide->clear();
    if (text[0] == '\0') {
        return true;
    }
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here with a zero count instead of being
    // replaced.
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (length <= 0) {
        errno = EINVAL;
        return false;
    }
    wide->resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide->data(), length);
    wide->pop_back(); // the terminator the count included
    return true;
}

bool toUtf8(const wchar_t *wide, std::string *text) {
    text->clear();
    if (wide[0] == L'\0') {
        return true;
    }
    int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        errno = EINVAL;
        return false;
    }
    text->resize(static_cast<std::size_t>(length));
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text->data(), length, nullptr, nullptr);
    text->pop_back();
    return true;
}

bool copyAsUtf8(const wchar_t *wide, char *buffer, std::size_t size) {
    std::string text;
    // The copy needs text.size() + 1 bytes, so a size of 4 holds "abc" but not "abcd"; on false
    // the buffer is left untouched.
    if (size == 0 || !toUtf8(wide, &text) || text.size() >= size) {
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

} // namespace platform
