#include "platform/platform.h"
#include "platform/win32/system_errors.h"
#include "platform/win32/utf16.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace platform {

namespace {

// The attributes of what path names, following a symbolic link or junction to its target as a
// path lookup does; INVALID_FILE_ATTRIBUTES when it cannot be had.
DWORD targetAttributes(const char *path) {
    std::wstring wide;
    if (!toUtf16(path, &wide)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return attributes;
    }
    // Opening with no access rights reads no data; backup semantics let a directory be opened.
    HANDLE target =
        CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        return INVALID_FILE_ATTRIBUTES;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    bool known = GetFileInformationByHandle(target, &information) != 0;
    CloseHandle(target);
    return known ? information.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// A symbolic link or junction to a directory is a link, not the directory it leads to.
bool isLinkEntry(const WIN32_FIND_DATAW &found) {
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
           (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
            found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

bool isSelfOrParent(const wchar_t *name) {
    return (name[0] == L'.' && name[1] == L'\0') ||
           (name[0] == L'.' && name[1] == L'.' && name[2] == L'\0');
}

// A drive's root lists no "." and "..", every other directory does; they are reported for every
// directory, first, so that callers see one listing whatever the directory.
bool visitSelfAndParent(DirectoryVisitor visitor, void *reference) {
    return visitor(DirectoryItem{".", 0, true}, reference) &&
           visitor(DirectoryItem{"..", 0, true}, reference);
}

bool visitFound(const WIN32_FIND_DATAW &found, DirectoryVisitor visitor, void *reference) {
    std::string name;
    if (isSelfOrParent(found.cFileName) || !toUtf8(found.cFileName, &name)) {
        return true;
    }
    const std::uint64_t size =
        static_cast<std::uint64_t>(found.nFileSizeHigh) << 32 | found.nFileSizeLow;
    const bool directory =
        (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLinkEntry(found);
    return visitor(DirectoryItem{name.c_str(), size, directory}, reference);
}

} // namespace

bool isDirectory(const char *path) {
    DWORD attributes = targetAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isNonDirectory(const char *path) {
    DWORD attributes = targetAttributes(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Windows keeps no permission word for a directory; the mode is not used.
DirectoryCreation createDirectory(const char *path, uint32_t) {
    std::wstring wide;
    if (!toUtf16(path, &wide)) {
        return DirectoryCreation::failed;
    }
    if (CreateDirectoryW(wide.c_str(), nullptr) != 0) {
        return DirectoryCreation::created;
    }
    setErrnoFromLastError();
    return GetLastError() == ERROR_ALREADY_EXISTS ? DirectoryCreation::existedAlready
                                                  : DirectoryCreation::failed;
}

bool removeDirectory(const char *path) {
    std::wstring wide;
    if (!toUtf16(path, &wide)) {
        return false;
    }
    if (RemoveDirectoryW(wide.c_str()) == 0) {
        setErrnoFromLastError();
        return false;
    }
    return true;
}

// A link to a directory is removed as a directory entry of its own, leaving its target alone.
vErr removeFileEntry(const char *path) {
    std::wstring wide;
    if (!toUtf16(path, &wide)) {
        return vErrNotFound;
    }
    DWORD attributes = GetFileAttributesW(wide.c_str());
    const DWORD directoryLink = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    bool removed =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & directoryLink) == directoryLink
            ? RemoveDirectoryW(wide.c_str()) != 0
            : DeleteFileW(wide.c_str()) != 0;
    if (removed) {
        return vErrNone;
    }
    setErrnoFromLastError();
    switch (errno) {
    case ENOENT:
        return vErrNotFound;
    case EACCES:
    case EROFS:
        return vErrPermission;
    default:
        return vErrIO;
    }
}

bool listDirectory(const char *path, DirectoryVisitor visitor, void *reference) {
    std::wstring pattern;
    if (!toUtf16(path, &pattern)) {
        return false;
    }
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        // Only an empty drive root matches nothing at all.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            visitSelfAndParent(visitor, reference);
            return true;
        }
        setErrnoFromLastError();
        return false;
    }
    if (visitSelfAndParent(visitor, reference)) {
        do {
            if (!visitFound(found, visitor, reference)) {
                break;
            }
        } while (FindNextFileW(search, &found) != 0);
    }
    FindClose(search);
    return true;
}

bool currentDirectory(char *buffer, size_t size) {
    DWORD length = GetCurrentDirectoryW(0, nullptr);
    if (length == 0) {
        return false;
    }
    std::wstring wide(length, L'\0');
    length = GetCurrentDirectoryW(length, wide.data());
    if (length == 0 || length >= wide.size()) {
        return false;
    }
    return copyAsUtf8(wide.c_str(), buffer, size);
}

bool executableFilePath(char *buffer, size_t size) {
    // Beyond this, no path is valid on Windows.
    constexpr DWORD kLongestPath = 32768;
    std::wstring wide(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, wide.data(), static_cast<DWORD>(wide.size()));
        if (length == 0) {
            break;
        }
        if (length < wide.size()) {
            wide.resize(length);
            if (copyAsUtf8(wide.c_str(), buffer, size)) {
                return true;
            }
            break;
        }
        if (wide.size() >= kLongestPath) {
            break;
        }
        wide.resize(wide.size() * 2);
    }
    if (size > 0) {
        buffer[0] = '\0';
    }
    return false;
}

// The values handed out stay as they were for the life of the process, as getenv's do until the
// variable changes: each distinct value is kept once.
const char *environmentValue(const char *name) {
    std::wstring wideName;
    if (!toUtf16(name, &wideName)) {
        return nullptr;
    }
    static std::mutex keptLock;
    static std::set<std::string> kept;
    std::lock_guard guard(keptLock);
    const wchar_t *value = _wgetenv(wideName.c_str());
    std::string text;
    if (value == nullptr || !toUtf8(value, &text)) {
        return nullptr;
    }
    return kept.insert(std::move(text)).first->c_str();
}

// The drive and the path on it, else the profile folder.
bool homeDirectoryParts(const char **first, const char **second) {
    const char *drive = environmentValue("HOMEDRIVE");
    const char *path = environmentValue("HOMEPATH");
    *second = nullptr;
    if (drive != nullptr && drive[0] != '\0') {
        *first = drive;
        *second = path != nullptr && path[0] != '\0' ? path : nullptr;
        return true;
    }
    *first = environmentValue("USERPROFILE");
    return *first != nullptr && (*first)[0] != '\0';
}

} // namespace platform
