/*
 * Wraps the platform's directory calls behind error-code functions for testing, creating, listing
 * and deleting directories, and joins path components into a caller's buffer. Every path join goes
 * through vDirectory_BuildPath, which gathers a null-terminated argument list and appends each
 * component with one separator between them. Ensure finds the deepest existing ancestor and then
 * creates each missing level in order. List turns each platform item into a vDirectoryEntry
 * holding a full path. DeleteTree calls List on itself, removing files in its callback and
 * descending into subdirectories before it removes the directory.
 */
#include <quillmark/vDirectory.h>

#include "platform/platform.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

constexpr int kMaxPathComponents = 10;
// The working directory stands in for "." and "./" when testing for a directory.
constexpr size_t kWorkingDirectoryCapacity = 1024;
// Room for one listed entry's path: the platform's own path limit.
constexpr size_t kListedPathCapacity = 4096;

char separatorCharacter() {
    return platform::kPathSeparator[0];
}

bool endsWithSeparator(const char *text) {
    size_t length = std::strlen(text);
    return length > 0 && text[length - 1] == separatorCharacter();
}

// True when text starts anywhere inside the size bytes of buffer.
bool pointsInto(const char *text, const char *buffer, size_t size) {
    return text >= buffer && text < buffer + size;
}

bool isWorkingDirectoryAlias(const char *path) {
    return std::strcmp(path, ".") == 0 ||
           (path[0] == '.' && path[1] == separatorCharacter() && path[2] == '\0');
}

// Adds a separator only when the buffer is non-empty, does not already end in one and the
// component does not start with one, so "a/" + "b" and "a" + "/b" both give "a/b". The join must
// leave one byte spare beyond the terminator: with size 8, "ab" + "xyz" gives "ab/xyz", but "ab" +
// "wxyz" reaches 7 and returns vErrOverrun after the separator was already added.
vErr appendComponent(char *buffer, size_t size, const char *component) {
    size_t length = std::strlen(buffer);
    bool roomForMoreThanOne = size - 1 - length > 1;
    if (length > 0 && roomForMoreThanOne && !endsWithSeparator(buffer) &&
        component[0] != separatorCharacter()) {
        buffer[length++] = separatorCharacter();
        buffer[length] = '\0';
    }
    size_t componentLength = std::strlen(component);
    if (length + componentLength >= size - 1) {
        return vErrOverrun;
    }
    std::memcpy(buffer + length, component, componentLength + 1);
    return vErrNone;
}

// The buffer is cleared first, so failures found before copying leave an empty string. That is why
// a component pointing into the buffer is refused: it would be overwritten before it was read. The
// list must end with a null pointer, and a tenth further component gives vErrParam. The first
// component must also leave a byte spare, so with size 8 a seven-character first component gives
// vErrOverrun.
vErr buildPathFromList(char *buffer, size_t size, const char *first, va_list components) {
    if (buffer == nullptr || size == 0) {
        return vErrParam;
    }
    buffer[0] = '\0';
    if (first == nullptr || pointsInto(first, buffer, size)) {
        return vErrParam;
    }
    const char *further[kMaxPathComponents - 1];
    int furtherCount = 0;
    while (const char *component = va_arg(components, const char *)) {
        if (furtherCount + 1 >= kMaxPathComponents || pointsInto(component, buffer, size)) {
            return vErrParam;
        }
        further[furtherCount++] = component;
    }
    size_t firstLength = std::strlen(first);
    if (firstLength >= size - 1) {
        return vErrOverrun;
    }
    std::memcpy(buffer, first, firstLength + 1);
    for (int index = 0; index < furtherCount; ++index) {
        vErr result = appendComponent(buffer, size, further[index]);
        if (result != vErrNone) {
            return result;
        }
    }
    return vErrNone;
}

// Something else standing at the path, such as a file, is a failure too.
bool createMissingDirectory(const std::string &path, uint32_t mode) {
    switch (platform::createDirectory(path.c_str(), mode)) {
    case platform::DirectoryCreation::created:
        return true;
    case platform::DirectoryCreation::existedAlready:
        if (!platform::isDirectory(path.c_str())) {
            errno = ENOTDIR;
            return false;
        }
        return true;
    case platform::DirectoryCreation::failed:
        break;
    }
    return false;
}

// The index just past the separator that ends the deepest existing ancestor, or 0 when no
// ancestor exists.
size_t creationStart(const std::string &path) {
    // Walks the separators from the end towards the start and tests each prefix. With "a/b/c" and
    // only "a" existing, it tests "a/b", then "a", and returns 2. A separator at index 0 is never
    // tested, so a rooted path with a missing top level yields 0.
    size_t cut = path.size();
    while (cut > 0) {
        cut = path.rfind(separatorCharacter(), cut - 1);
        if (cut == std::string::npos) {
            break;
        }
        if (cut > 0 && vDirectory_Exists(path.substr(0, cut).c_str())) {
            return cut + 1;
        }
    }
    return 0;
}

struct ListingContext {
    const char *directory;
    vDirectory_ListCallback callback;
    void *reference;
    vErr result;
};

// The entry's path lives on this stack frame, so the vDirectoryEntry is valid only during the
// callback. A path that does not fit records vErrFileNameLength and returns false; otherwise the
// caller's return value is passed on.
bool visitListedItem(const platform::DirectoryItem &item, void *reference) {
    auto *context = static_cast<ListingContext *>(reference);
    char path[kListedPathCapacity];
    if (vDirectory_BuildPath(path, sizeof path, context->directory, item.name, nullptr) !=
        vErrNone) {
        context->result = vErrFileNameLength;
        return false;
    }
    vDirectoryEntry entry{path, static_cast<uint32_t>(item.size), item.isDirectory ? 1u : 0u};
    return context->callback(&entry, context->reference);
}

bool isSelfOrParent(const char *path) {
    const char *name = std::strrchr(path, separatorCharacter());
    name = name ? name + 1 : path;
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Carries the first file failure out of the listing callback.
bool deleteTreeEntry(const vDirectoryEntry *entry, void *reference) {
    // Skips "." and ".." so the recursion never descends into the same directory or its parent.
    auto *fileFailure = static_cast<vErr *>(reference);
    if (isSelfOrParent(entry->path)) {
        return true;
    }
    if (entry->isDirectory) {
        // A subtree that cannot be emptied shows up when this directory's own removal fails.
        vDirectory_DeleteTree(entry->path);
        return true;
    }
    *fileFailure = platform::removeFileEntry(entry->path);
    return *fileFailure == vErrNone;
}

} // namespace

// Null, empty and trailing-separator paths count as absent, except "." and "./", which are checked
// through the working directory.
bool vDirectory_Exists(const char *path) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    if (isWorkingDirectoryAlias(path)) {
        char workingDirectory[kWorkingDirectoryCapacity];
        return vDirectory_CWD(workingDirectory, sizeof workingDirectory) == vErrNone &&
               platform::isDirectory(workingDirectory);
    }
    if (endsWithSeparator(path)) {
        return false;
    }
    return platform::isDirectory(path);
}

// Fails with vErrPermission at the first level that cannot be made, whatever the platform's
// reason. Levels created before that failure remain.
vErr vDirectory_Ensure(const char *path, uint32_t mode) {
    if (path == nullptr || path[0] == '\0') {
        return vErrParam;
    }
    if (vDirectory_Exists(path)) {
        return vErrNone;
    }
    std::string copy(path);
    // Stops at the first folder that cannot be made, so that errno still tells why.
    for (size_t cut = copy.find(separatorCharacter(), creationStart(copy));
         cut != std::string::npos; cut = copy.find(separatorCharacter(), cut + 1)) {
        std::string prefix = copy.substr(0, cut);
        // An empty prefix comes from a leading separator, and a prefix ending in a separator comes
        // from doubled separators such as "a//b"; both are skipped.
        if (prefix.empty() || endsWithSeparator(prefix.c_str()) ||
            vDirectory_Exists(prefix.c_str())) {
            continue;
        }
        if (!createMissingDirectory(prefix, mode)) {
            return vErrPermission;
        }
    }
    // The last component has no separator after it, so the loop never reaches it; it is created
    // here.
    if (!vDirectory_Exists(path) && !createMissingDirectory(copy, mode)) {
        return vErrPermission;
    }
    return vErrNone;
}

vErr vDirectory_List(const char *directory, vDirectory_ListCallback callback, void *reference) {
    if (directory == nullptr || callback == nullptr) {
        return vErrParam;
    }
    ListingContext context{directory, callback, reference, vErrNone};
    if (!platform::listDirectory(directory, visitListedItem, &context)) {
        return vErrParam;
    }
    return context.result;
}

vErr vDirectory_Delete(const char *path) {
    if (path == nullptr) {
        return vErrParam;
    }
    return platform::removeDirectory(path) ? vErrNone : vErrUnknown;
}

// Reports the first file that could not be removed ahead of everything else, then a listing
// failure, then whether the directory itself went. The directory removal is still tried after a
// file failure. An unlistable path returns vErrParam with nothing removed.
vErr vDirectory_DeleteTree(const char *path) {
    if (path == nullptr) {
        return vErrParam;
    }
    vErr fileFailure = vErrNone;
    vErr listing = vDirectory_List(path, deleteTreeEntry, &fileFailure);
    if (listing == vErrParam) {
        return vErrParam;
    }
    bool removed = platform::removeDirectory(path);
    if (fileFailure != vErrNone) {
        return fileFailure;
    }
    if (listing != vErrNone) {
        return listing;
    }
    return removed ? vErrNone : vErrUnknown;
}

vErr vDirectory_CWD(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return vErrParam;
    }
    return platform::currentDirectory(buffer, size) ? vErrNone : vErrParam;
}

vErr vDirectory_ExecutableFilePath(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return vErrParam;
    }
    return platform::executableFilePath(buffer, size) ? vErrNone : vErrRead;
}

vErr vDirectory_GetHomeDirectory(char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) {
        return vErrParam;
    }
    buffer[0] = '\0';
    const char *first = nullptr;
    const char *second = nullptr;
    if (!platform::homeDirectoryParts(&first, &second)) {
        return vErrNotFound;
    }
    return vDirectory_BuildPath(buffer, size, first, second, nullptr);
}

// A null second ends the argument list at once, so the result is first alone.
vErr vDirectory_JoinPath(char *buffer, size_t size, const char *first, const char *second) {
    return vDirectory_BuildPath(buffer, size, first, second, nullptr);
}

vErr vDirectory_BuildPath(char *buffer, size_t size, const char *first, ...) {
    va_list components;
    va_start(components, first);
    vErr result = buildPathFromList(buffer, size, first, components);
    va_end(components);
    return result;
}

const char *vDirectory_Separator(void) {
    return platform::kPathSeparator;
}
