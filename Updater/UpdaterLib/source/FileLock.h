#pragma once
#include <quillmark/vFile.h>

#include <cstdint>
#include <memory>
#include <string>

// An advisory lock on a lock file, which the kernel drops with the process however that ends;
// released when the object goes. The lock file stays: a run waiting on a removed one would take
// a lock that no longer keeps anyone out.
class FileLock {
  public:
    // Takes the lock of the file at path, made when missing, waiting at most waitMs while
    // another process holds it. Null when it stays held (heldElsewhere is then true) or the file
    // cannot be made (errno tells why).
    static std::unique_ptr<FileLock> acquire(const std::string &path, uint32_t waitMs,
                                             bool &heldElsewhere);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

  private:
    explicit FileLock(vFileHandle file) : file(file) {}

    vFileHandle file;
};
