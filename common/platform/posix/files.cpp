/*
 * Implements the file functions of platform.h on POSIX, where a handle is a descriptor number.
 * openFile adds a directory check and a non-blocking flock, and truncates or seeks only after the
 * lock is held. createFileBeside first tries an unnamed O_TMPFILE file and otherwise creates a
 * hidden sibling named after the process id and a counter. nameCreatedFile links an unnamed file
 * into place through /proc/self/fd. Reads and writes loop over EINTR and short transfers, and
 * replaceFile renames and then fsyncs the target's directory.
 */
#include "platform/platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr mode_t kNewFilePermissions = 0666; // narrowed by the process umask

// A file handle holds a descriptor number here.
int descriptorOf(FileHandle handle) {
    return static_cast<int>(handle);
}

// Closes without letting close() overwrite the errno that explains the earlier failure.
void closeKeepingErrno(int descriptor) {
    int saved = errno;
    ::close(descriptor);
    errno = saved;
}

bool isDirectoryDescriptor(int descriptor) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode);
}

int openFlags(FileOpenMode mode) {
    switch (mode) {
    case FileOpenMode::ReadShared:
        return O_RDONLY;
    case FileOpenMode::WriteExclusive:
        // O_DSYNC makes every write reach the disk before it returns. O_CREAT comes without
        // O_TRUNC, so truncation waits for the lock.
        return O_WRONLY | O_CREAT | O_DSYNC;
    case FileOpenMode::AppendShared:
        return O_RDWR | O_CREAT | O_DSYNC;
    }
    return O_RDONLY;
}

// A reader shares with everyone, so it takes no lock at all.
int lockOperation(FileOpenMode mode) {
    // AppendShared takes LOCK_SH, so shared writers coexist while each of them keeps a LOCK_EX
    // writer out.
    return mode == FileOpenMode::WriteExclusive ? LOCK_EX : LOCK_SH;
}

// Truncation and positioning happen only once the lock is ours, so a refused writer leaves the
// file as it was.
bool prepareOpened(int descriptor, FileOpenMode mode) {
    if (mode == FileOpenMode::ReadShared) {
        return true;
    }
    // With LOCK_NB a conflicting lock fails at once with EWOULDBLOCK instead of waiting.
    if (::flock(descriptor, lockOperation(mode) | LOCK_NB) != 0) {
        return false;
    }
    if (mode == FileOpenMode::WriteExclusive) {
        return ::ftruncate(descriptor, 0) == 0;
    }
    return ::lseek(descriptor, 0, SEEK_END) >= 0;
}

std::string directoryOf(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    // The trailing slash is kept: "a/b.txt" gives "a/", and a bare name gives ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

std::string baseNameOf(const std::string &path) {
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string siblingName(const std::string &path, unsigned long sequence) {
    std::string directory = directoryOf(path);
    if (directory == ".") {
        directory.clear();
    }
    // For example, "a/b.txt" with process 42 and sequence 3 gives "a/.b.txt.42-3".
    return directory + "." + baseNameOf(path) + "." + std::to_string(::getpid()) + "-" +
           std::to_string(sequence);
}

void syncDirectoryOf(const char *path) {
    // The fsync makes the renamed entry durable; failures to open or sync are ignored.
    int descriptor = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::fsync(descriptor);
        ::close(descriptor);
    }
}

// An unnamed file in the directory of path; -1 where the file system has no such files.
int openUnnamedBeside(const char *path) {
    // This fails on file systems without O_TMPFILE support, and createFileBeside then falls back
    // to named files.
    return ::open(directoryOf(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kNewFilePermissions);
}

} // namespace

vErr openFile(const char *path, FileOpenMode mode, FileHandle *handle) {
    int descriptor = ::open(path, openFlags(mode) | O_CLOEXEC, kNewFilePermissions);
    if (descriptor < 0) {
        return vErrIO;
    }
    // open succeeds read-only on a directory, so it is refused here. errno is set after the close
    // so that close cannot overwrite it.
    if (isDirectoryDescriptor(descriptor)) {
        ::close(descriptor);
        errno = EISDIR;
        return vErrIO;
    }
    if (!prepareOpened(descriptor, mode)) {
        closeKeepingErrno(descriptor);
        return vErrIO;
    }
    *handle = descriptor;
    return vErrNone;
}

vErr createFileBeside(const char *path, char *created, std::size_t size, FileHandle *handle) {
    static std::atomic<unsigned long> sequence{0};
    if (int unnamed = openUnnamedBeside(path); unnamed >= 0) {
        // The name is reserved now even though the file has none yet, so that nameCreatedFile
        // knows where to link it later.
        std::string name = siblingName(path, sequence++);
        // The terminator needs room too, so name.size() must stay below size.
        if (name.size() >= size) {
            closeKeepingErrno(unnamed);
            errno = ENAMETOOLONG;
            return vErrFileNameLength;
        }
        std::memcpy(created, name.c_str(), name.size() + 1);
        *handle = unnamed;
        return vErrNone;
    }
    constexpr int kAttempts = 100; // only stale leftovers of this same process id can collide
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::string name = siblingName(path, sequence++);
        if (name.size() >= size) {
            errno = ENAMETOOLONG;
            return vErrFileNameLength;
        }
        int descriptor =
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFilePermissions);
        if (descriptor >= 0) {
            std::memcpy(created, name.c_str(), name.size() + 1);
            *handle = descriptor;
            return vErrNone;
        }
        if (errno != EEXIST) {
            return vErrIO;
        }
    }
    return vErrIO;
}

vErr nameCreatedFile(FileHandle handle, const char *created) {
    struct stat status {};
    if (::fstat(descriptorOf(handle), &status) != 0) {
        return vErrIO;
    }
    // A link count above zero means the named fallback already created the entry, so there is
    // nothing left to link.
    if (status.st_nlink > 0) {
        return vErrNone;
    }
    // linkat with AT_SYMLINK_FOLLOW on /proc/self/fd/N links the open file itself rather than the
    // symbolic link.
    std::string self = "/proc/self/fd/" + std::to_string(handle);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, created, AT_SYMLINK_FOLLOW) == 0 ? vErrNone
                                                                                       : vErrIO;
}

vErr closeFile(FileHandle handle) {
    return ::close(descriptorOf(handle)) == 0 ? vErrNone : vErrIO;
}

vErr readFile(FileHandle handle, void *buffer, std::size_t length, std::size_t *count) {
    auto *bytes = static_cast<char *>(buffer);
    std::size_t total = 0;
    while (total < length) {
        ssize_t got = ::read(descriptorOf(handle), bytes + total, length - total);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *count = total;
            return vErrRead;
        }
        // At end of file the loop stops with vErrNone and a count below length.
        if (got == 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    *count = total;
    return vErrNone;
}

vErr writeFile(FileHandle handle, const void *data, std::size_t length, std::size_t *count) {
    const auto *bytes = static_cast<const char *>(data);
    std::size_t total = 0;
    while (total < length) {
        ssize_t put = ::write(descriptorOf(handle), bytes + total, length - total);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes is treated as a failure, since retrying it would loop for ever.
        if (put <= 0) {
            *count = total;
            return vErrWrite;
        }
        total += static_cast<std::size_t>(put);
    }
    *count = total;
    return vErrNone;
}

vErr flushFileData(FileHandle handle) {
    // fdatasync flushes the data and the metadata needed to read it back, not timestamps.
    return ::fdatasync(descriptorOf(handle)) == 0 ? vErrNone : vErrWrite;
}

vErr fileSize(FileHandle handle, std::uint64_t *size) {
    struct stat status {};
    if (::fstat(descriptorOf(handle), &status) != 0) {
        return vErrIO;
    }
    *size = static_cast<std::uint64_t>(status.st_size);
    return vErrNone;
}

vErr filePosition(FileHandle handle, std::uint64_t *position) {
    off_t at = ::lseek(descriptorOf(handle), 0, SEEK_CUR);
    if (at < 0) {
        return vErrIO;
    }
    *position = static_cast<std::uint64_t>(at);
    return vErrNone;
}

vErr setFilePosition(FileHandle handle, std::uint64_t position) {
    return ::lseek(descriptorOf(handle), static_cast<off_t>(position), SEEK_SET) < 0 ? vErrIO
                                                                                     : vErrNone;
}

bool isNonDirectory(const char *path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

vErr replaceFile(const char *from, const char *to) {
    // rename replaces to in one step; when it fails, to keeps its old content.
    if (::rename(from, to) != 0) {
        return vErrIO;
    }
    syncDirectoryOf(to);
    return vErrNone;
}

} // namespace platform
