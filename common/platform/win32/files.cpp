#include "platform/platform.h"
#include "platform/win32/system_errors.h"
#include "platform/win32/utf16.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace platform {

namespace {

constexpr DWORD kShareWithEveryone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Windows locks are mandatory: a locked byte cannot be read or written by other handles. Writers
// therefore lock one byte that no file reaches instead of the data, which keeps them apart as
// advisory locks do and leaves readers alone.
constexpr std::uint64_t kLockByte = std::numeric_limits<std::int64_t>::max();
// The most one ReadFile or WriteFile call moves.
constexpr std::size_t kLargestTransfer = 1u << 30;

HANDLE handleOf(FileHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

FileHandle fileHandleOf(HANDLE handle) {
    return reinterpret_cast<FileHandle>(handle);
}

// Closes without letting CloseHandle overwrite the errno that explains the earlier failure.
void closeKeepingErrno(HANDLE handle) {
    int saved = errno;
    CloseHandle(handle);
    errno = saved;
}

struct OpenRequest {
    DWORD access;
    DWORD disposition;
    DWORD flags;
};

// Writers open without truncating: the file is cut only once the lock is theirs.
OpenRequest openRequest(FileOpenMode mode) {
    switch (mode) {
    case FileOpenMode::ReadShared:
        break;
    case FileOpenMode::WriteExclusive:
        return {GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_WRITE_THROUGH};
    case FileOpenMode::AppendShared:
        return {GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_FLAG_WRITE_THROUGH};
    }
    return {GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL};
}

bool lockWriters(HANDLE handle, FileOpenMode mode) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(kLockByte);
    where.OffsetHigh = static_cast<DWORD>(kLockByte >> 32);
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                  (mode == FileOpenMode::WriteExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    return LockFileEx(handle, flags, 0, 1, 0, &where) != 0;
}

bool moveTo(HANDLE handle, std::int64_t distance, DWORD method) {
    LARGE_INTEGER move{};
    move.QuadPart = distance;
    return SetFilePointerEx(handle, move, nullptr, method) != 0;
}

// A reader shares with everyone, so it takes no lock at all.
bool prepareOpened(HANDLE handle, FileOpenMode mode) {
    if (mode == FileOpenMode::ReadShared) {
        return true;
    }
    if (!lockWriters(handle, mode)) {
        return false;
    }
    if (mode == FileOpenMode::WriteExclusive) {
        return SetEndOfFile(handle) != 0;
    }
    return moveTo(handle, 0, FILE_END);
}

std::string::size_type lastSeparator(const std::string &path) {
    return path.find_last_of("\\/");
}

std::string siblingName(const std::string &path, unsigned long sequence) {
    std::string::size_type separator = lastSeparator(path);
    std::string directory = separator == std::string::npos ? "" : path.substr(0, separator + 1);
    std::string base = separator == std::string::npos ? path : path.substr(separator + 1);
    return directory + "." + base + "." + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(sequence);
}

// FileRenameInfoEx (Windows 10 1607 and later), which MinGW's headers declare only for a
// _WIN32_WINNT value beyond any real one.
constexpr auto kRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

std::wstring fullPath(const std::wstring &path) {
    DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    length = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    if (length == 0 || length >= full.size()) {
        return {};
    }
    full.resize(length);
    return full;
}

bool renameOverOpenFile(const std::wstring &from, const std::wstring &to) {
    const std::wstring target = fullPath(to);
    if (target.empty()) {
        return false;
    }
    HANDLE source = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareWithEveryone, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (source == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + target.size() * sizeof(WCHAR);
    // Held in words, so that the structure is aligned as it must be.
    std::vector<std::uint64_t> storage(size / sizeof(std::uint64_t) + 1);
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(storage.data());
    rename->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
    std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
    bool renamed =
        SetFileInformationByHandle(source, kRenameInfoEx, rename, static_cast<DWORD>(size)) != 0;
    CloseHandle(source);
    return renamed;
}

} // namespace

vErr openFile(const char *path, FileOpenMode mode, FileHandle *handle) {
    std::wstring wide;
    if (!toUtf16(path, &wide)) {
        return vErrIO;
    }
    const OpenRequest request = openRequest(mode);
    HANDLE opened = CreateFileW(wide.c_str(), request.access, kShareWithEveryone, nullptr,
                                request.disposition, request.flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        // A directory is refused before it is opened, as access denied.
        setErrnoFromLastError();
        if (isDirectory(path)) {
            errno = EISDIR;
        }
        return vErrIO;
    }
    if (!prepareOpened(opened, mode)) {
        setErrnoFromLastError();
        closeKeepingErrno(opened);
        return vErrIO;
    }
    *handle = fileHandleOf(opened);
    return vErrNone;
}

// Windows has no unnamed files: the file is named from the start, and a writer that dies leaves
// it behind, hidden by its leading dot.
vErr createFileBeside(const char *path, char *created, std::size_t size, FileHandle *handle) {
    static std::atomic<unsigned long> sequence{0};
    constexpr int kAttempts = 100; // only stale leftovers of this same process id can collide
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string name = siblingName(path, sequence++);
        std::wstring wide;
        if (name.size() >= size) {
            errno = ENAMETOOLONG;
            return vErrFileNameLength;
        }
        if (!toUtf16(name.c_str(), &wide)) {
            return vErrIO;
        }
        HANDLE opened = CreateFileW(wide.c_str(), GENERIC_WRITE, kShareWithEveryone, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (opened != INVALID_HANDLE_VALUE) {
            std::memcpy(created, name.c_str(), name.size() + 1);
            *handle = fileHandleOf(opened);
            return vErrNone;
        }
        setErrnoFromLastError();
        if (errno != EEXIST) {
            return vErrIO;
        }
    }
    return vErrIO;
}

vErr nameCreatedFile(FileHandle, const char *) {
    return vErrNone;
}

vErr closeFile(FileHandle handle) {
    return unlessFailed(CloseHandle(handleOf(handle)), vErrIO);
}

vErr readFile(FileHandle handle, void *buffer, std::size_t length, std::size_t *count) {
    auto *bytes = static_cast<char *>(buffer);
    std::size_t total = 0;
    while (total < length) {
        const auto asked = static_cast<DWORD>(std::min(length - total, kLargestTransfer));
        DWORD got = 0;
        if (ReadFile(handleOf(handle), bytes + total, asked, &got, nullptr) == 0) {
            setErrnoFromLastError();
            *count = total;
            return vErrRead;
        }
        if (got == 0) {
            break;
        }
        total += got;
    }
    *count = total;
    return vErrNone;
}

vErr writeFile(FileHandle handle, const void *data, std::size_t length, std::size_t *count) {
    const auto *bytes = static_cast<const char *>(data);
    std::size_t total = 0;
    while (total < length) {
        const auto offered = static_cast<DWORD>(std::min(length - total, kLargestTransfer));
        DWORD put = 0;
        if (WriteFile(handleOf(handle), bytes + total, offered, &put, nullptr) == 0 || put == 0) {
            setErrnoFromLastError();
            *count = total;
            return vErrWrite;
        }
        total += put;
    }
    *count = total;
    return vErrNone;
}

vErr flushFileData(FileHandle handle) {
    return unlessFailed(FlushFileBuffers(handleOf(handle)), vErrWrite);
}

vErr fileSize(FileHandle handle, std::uint64_t *size) {
    LARGE_INTEGER found{};
    if (GetFileSizeEx(handleOf(handle), &found) == 0) {
        setErrnoFromLastError();
        return vErrIO;
    }
    *size = static_cast<std::uint64_t>(found.QuadPart);
    return vErrNone;
}

vErr filePosition(FileHandle handle, std::uint64_t *position) {
    LARGE_INTEGER at{};
    if (SetFilePointerEx(handleOf(handle), LARGE_INTEGER{}, &at, FILE_CURRENT) == 0) {
        setErrnoFromLastError();
        return vErrIO;
    }
    *position = static_cast<std::uint64_t>(at.QuadPart);
    return vErrNone;
}

vErr setFilePosition(FileHandle handle, std::uint64_t position) {
    return unlessFailed(moveTo(handleOf(handle), static_cast<std::int64_t>(position), FILE_BEGIN),
                        vErrIO);
}

// A file that a reader holds open can be replaced only by a rename with POSIX semantics (NTFS on
// Windows 10 1709 and later), as a rename elsewhere replaces it; MoveFileExW is used where the
// file system has none, and makes the new entry durable through write-through.
vErr replaceFile(const char *from, const char *to) {
    std::wstring wideFrom;
    std::wstring wideTo;
    if (!toUtf16(from, &wideFrom) || !toUtf16(to, &wideTo)) {
        return vErrIO;
    }
    if (renameOverOpenFile(wideFrom, wideTo) ||
        MoveFileExW(wideFrom.c_str(), wideTo.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
        return vErrNone;
    }
    setErrnoFromLastError();
    return vErrIO;
}

} // namespace platform
