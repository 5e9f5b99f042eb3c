/*
 * Locates a store entry by parent directory and name, with its attributes in a ".settings" file
 * inside the entry's path. The constructor reads that file, while Unread only adopts its path.
 * LoadBird and WriteFile work on files directly under the entry's path.
 */
#include "StoreItem.h"

#include "PathJoin.h"

#include <quillmark/vFile.h>

#include <stdexcept>
#include <utility>

namespace {
constexpr const char *kAttributeFileName = ".settings";
}

StoreItem::StoreItem(std::string parentDirectory, std::string entryName, bool isDirectory)
    : parent(std::move(parentDirectory)), name(std::move(entryName)), directory(isDirectory) {
    attributeFile.Read(attributePath());
}

StoreItem StoreItem::Unread(std::string parent, std::string name, bool isDirectory) {
    StoreItem item;
    item.parent = std::move(parent);
    item.name = std::move(name);
    item.directory = isDirectory;
    // The attribute file gets its path through Adopt, and nothing is read from disk.
    item.attributeFile.Adopt(item.attributePath());
    return item;
}

std::string StoreItem::attributePath() const {
    return joinPath(path(), {kAttributeFileName});
}

std::string StoreItem::path() const {
    return joinPath(parent, {name});
}

BirdFile StoreItem::LoadBird(const std::string &fileName) const {
    std::string file = joinPath(path(), {fileName});
    // A file that does not pass BirdFile::isBirdFile throws instead of yielding a BirdFile.
    if (!BirdFile::isBirdFile(file)) {
        throw std::runtime_error("Invalid bird " + file);
    }
    return BirdFile(file);
}

// Null data answers vErrNotFound, the same code as a file that cannot be opened.
vErr StoreItem::WriteFile(const std::string &fileName, const void *data, size_t length) const {
    if (data == nullptr) {
        return vErrNotFound;
    }
    vFileHandle file = vFile_OpenReplacement(joinPath(path(), {fileName}).c_str());
    if (file == nullptr) {
        return vErrNotFound;
    }
    // On a failed write the handle is closed without being committed. Only a complete write
    // reaches vFile_CommitReplacement, whose result is returned.
    if (vErr result = vFile_Write(file, data, length, nullptr); result != vErrNone) {
        vFile_Close(&file);
        return result;
    }
    return vFile_CommitReplacement(&file);
}
