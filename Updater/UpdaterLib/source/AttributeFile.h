#pragma once
#include <quillmark/vErr.h>
#include <quillmark/vFile.h>

#include <map>
#include <string>

// The current local time as the store records it: 24 characters such as
// "Wed Jan 02 02:03:55 1980".
std::string currentTimeText();

// A store entry's key=value file (".settings"): one "key=value" line per entry, keys in
// ascending byte order. Runs that change the file do so under its lock, a FileLock on the file's
// name followed by ".lock", so that no run saves over what another saved meanwhile.
class AttributeFile {
  public:
    using Entries = std::map<std::string, std::string>;

    // Loads path; a file that does not exist yet is created at once with its creation time.
    void Read(const std::string &path);
    // Takes path as the file's without reading it, for a directory just made that holds no file
    // yet: the first Amend creates it, its creation time and changes saved at once.
    void Adopt(const std::string &path);
    // Saves to path, or (null) to the remembered path, or to ".settings" in the working
    // directory when none is known. The old file stays whole until the new one is complete.
    vErr Write(const char *path);
    // Reads the remembered file again as it is now, sets the changes and saves it, holding the
    // file's lock throughout: what another run saved since this one read the file is kept. The
    // entries are then the file's. On failure the file is left as it was: vErrNotFound when no
    // path is known, vErrBusy when another run keeps the lock, vErrRead when the file is there
    // but cannot be read, else why it could not be locked or saved.
    vErr Amend(const Entries &changes);
    // Always true; marks the file changed when the value differs.
    bool Set(const std::string &key, const std::string &value);
    // atoi of the value, or fallback when it is empty. A missing key is added with an empty
    // value, so the next save writes "key=".
    int GetInt(const std::string &key, int fallback);
    // The value, or fallback (the empty text for null) for a missing key.
    std::string GetString(const std::string &key, const char *fallback) const;

    const std::string &getPath() const { return path; }
    const Entries &getEntries() const { return entries; }
    bool isChanged() const { return changed; }

  private:
    // Read, telling whether the entries are the file's: false when it is there but could not be
    // opened. lockHeld: the caller holds the file's lock already and saves the entries next, so
    // a missing file is not created here, only its creation time set.
    bool load(const std::string &where, bool lockHeld);
    // Creates the missing file under its lock; when another run created it meanwhile, that file
    // is returned open for reading instead.
    vFileHandle createMissing(const std::string &where);
    void readLines(vFileHandle file);
    void applyLine(const std::string &line);

    std::string path;
    Entries entries;
    bool changed = false;
};
