#include "AttributeFile.h"

#include "FileLock.h"
#include "Messages.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

namespace {

constexpr const char *kDefaultName = ".settings";
constexpr size_t kLineBufferSize = 2048;
constexpr size_t kShortestLine = 3; // counting the line end
constexpr const char *kWhiteSpace = " \t\r\n\v\f";
constexpr const char *kLockSuffix = ".lock";
// Runs hold the lock only while they read and save the small file: a longer wait means a run
// that hangs.
constexpr uint32_t kLockWaitMs = 10000;

std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

} // namespace

std::string currentTimeText() {
    std::time_t now = std::time(nullptr);
    char text[64];
    size_t length = std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", std::localtime(&now));
    return std::string(text, length);
}

void AttributeFile::Read(const std::string &where) {
    load(where, false);
}

void AttributeFile::Adopt(const std::string &where) {
    path = where;
    entries.clear();
    changed = false;
}

bool AttributeFile::load(const std::string &where, bool lockHeld) {
    vFileHandle file = vFile_Open(where.c_str(), vFileModeRead);
    bool entriesAreTheFiles = file != nullptr;
    bool missing = false;
    if (file == nullptr) {
        debugPrint(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n",
                   where.c_str(), errno);
        // A file that exists but cannot be read still holds a history: never write over it.
        missing = !vFile_Exists(where.c_str());
        // Under the caller's lock, the caller's save that follows makes the file.
        if (missing && !lockHeld) {
            file = createMissing(where);
        }
        entriesAreTheFiles = missing;
    }
    path = where;
    changed = false;
    if (file != nullptr) {
        readLines(file);
        vFile_Close(&file);
    } else if (missing && lockHeld) {
        Set("CREATED_TIME", currentTimeText());
    }
    return entriesAreTheFiles;
}

vFileHandle AttributeFile::createMissing(const std::string &where) {
    bool heldElsewhere = false;
    std::unique_ptr<FileLock> lock =
        FileLock::acquire(where + kLockSuffix, kLockWaitMs, heldElsewhere);
    if (lock == nullptr && heldElsewhere) {
        debugPrint(DEBUG_Attributes, "Attibutes: '%s' stays locked by another run\n",
                   where.c_str());
        return nullptr;
    }
    // Where no lock file can be made, the attribute file cannot be made either: the save below
    // fails and says so.
    if (vFileHandle file = vFile_Open(where.c_str(), vFileModeRead)) {
        return file;
    }
    Set("CREATED_TIME", currentTimeText());
    Write(where.c_str());
    return nullptr;
}

vErr AttributeFile::Amend(const Entries &changes) {
    if (path.empty()) {
        return vErrNotFound;
    }
    bool heldElsewhere = false;
    std::unique_ptr<FileLock> lock =
        FileLock::acquire(path + kLockSuffix, kLockWaitMs, heldElsewhere);
    if (lock == nullptr) {
        debugPrint(DEBUG_Attributes, "Attibutes: Error - cannot lock attributes file: '%s' (%d)\n",
                   path.c_str(), errno);
        return heldElsewhere ? vErrBusy : vErrWrite;
    }
    AttributeFile current;
    if (!current.load(path, true)) {
        return vErrRead;
    }
    for (const auto &[key, value] : changes) {
        current.Set(key, value);
    }
    vErr result = current.Write(path.c_str());
    if (result == vErrNone) {
        entries = std::move(current.entries);
        changed = false;
    }
    return result;
}

void AttributeFile::readLines(vFileHandle file) {
    char buffer[kLineBufferSize];
    size_t length = 0;
    std::string line;
    for (;;) {
        // A line longer than the buffer comes in pieces: it is kept whole, and so is every line
        // after it, which the next save would otherwise drop.
        vErr result = vFile_ReadLine(file, buffer, sizeof buffer, &length);
        if (result != vErrNone && result != vErrOverrun) {
            return;
        }
        line.append(buffer, length);
        if (result == vErrNone) {
            // Keys and values are texts: a damaged line with a zero byte ends there, as it
            // would when the entry is written back.
            applyLine(line.substr(0, line.find('\0')));
            line.clear();
        }
    }
}

void AttributeFile::applyLine(const std::string &line) {
    if (line.size() < kShortestLine || line[0] == '#') {
        return;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
        return;
    }
    std::string key = trimmed(line.substr(0, equals));
    // A key that begins with "#" once trimmed would be written back as a comment line and
    // lost: such a line counts as a comment already.
    if (key.empty() || key[0] == '#') {
        return;
    }
    entries[key] = trimmed(line.substr(equals + 1));
}

vErr AttributeFile::Write(const char *where) {
    if (where != nullptr) {
        path = where;
    } else if (path.empty()) {
        path = kDefaultName;
        debugPrint(DEBUG_Attributes,
                   "Attibutes: no filename given for attributes, using default:[%s]\n",
                   path.c_str());
    }
    if (changed) {
        Set("UPDATED_TIME", currentTimeText());
    }
    vFileHandle file = vFile_OpenReplacement(path.c_str());
    if (file == nullptr) {
        debugPrint(DEBUG_Attributes,
                   "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                   path.c_str(), errno);
        return vErrNotFound;
    }
    for (const auto &[key, value] : entries) {
        if (vErr result = vFile_Printf(file, "%s=%s\n", key.c_str(), value.c_str());
            result != vErrNone) {
            vFile_Close(&file);
            return result;
        }
    }
    vErr result = vFile_CommitReplacement(&file);
    if (result == vErrNone) {
        changed = false;
    }
    return result;
}

bool AttributeFile::Set(const std::string &key, const std::string &value) {
    std::string &stored = entries[key];
    if (stored != value) {
        stored = value;
        changed = true;
    }
    return true;
}

int AttributeFile::GetInt(const std::string &key, int fallback) {
    const std::string &value = entries[key];
    return value.empty() ? fallback : std::atoi(value.c_str());
}

std::string AttributeFile::GetString(const std::string &key, const char *fallback) const {
    auto found = entries.find(key);
    if (found != entries.end()) {
        return found->second;
    }
    return fallback == nullptr ? std::string() : std::string(fallback);
}
