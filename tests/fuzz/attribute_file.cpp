// A store entry's ".settings" file as found on disk: read, written back, and read again, which
// must give the same entries.
#include "FuzzInput.h"

#include "AttributeFile.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string scratchPath(const char *name) {
    // The folder is made once per process and named by process id, so parallel fuzz runs do not
    // share files.
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("qm-fuzz-attributes-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return (folder / name).string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string found = scratchPath("found");
    const std::string saved = scratchPath("saved");
    if (FILE *file = std::fopen(found.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    // The read entries are queried and changed before writing, so the round trip covers an added
    // key along with the ones found.
    AttributeFile original;
    original.Read(found);
    (void)original.GetInt("LATEST_DOWNLOAD", 0);
    original.Set("LATEST_TRANSFER", "1234");
    // Writing must succeed for any input that was read, whatever it held.
    fuzzExpect(original.Write(saved.c_str()) == vErrNone, "a read file can be written");
    AttributeFile again;
    again.Read(saved);
    // The entries compared include the Set, so LATEST_TRANSFER must survive the round trip too.
    fuzzExpect(again.getEntries() == original.getEntries(), "written entries read back the same");
    // Both scratch files are removed, so the next input starts without leftovers.
    std::remove(found.c_str());
    std::remove(saved.c_str());
    return 0;
}
