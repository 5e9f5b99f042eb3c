// The BIRD loader on untrusted files, and the edits made to a loaded image: serial-number
// insertion and scrambling.
#include "FuzzInput.h"

#include "BirdFile.h"

#include <array>
#include <vector>
#include <zlib.h>

namespace {

// Mutations of compressed bytes rarely inflate, so the first byte can ask for the rest to be
// taken as the inflated object stream and wrapped into a file here.
std::vector<uint8_t> wrappedFile(std::string_view objects) {
    uLongf room = compressBound(objects.size());
    std::vector<uint8_t> file(6 + room);
    file[0] = 'b';
    file[1] = 'i';
    file[2] = 'r';
    file[3] = 'd';
    file[4] = 1;
    file[5] = 1;
    compress(file.data() + 6, &room, reinterpret_cast<const Bytef *>(objects.data()),
             objects.size());
    file.resize(6 + room);
    return file;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    bool wrap = (input.byte() & 1) != 0;
    uint32_t serial = input.word();
    std::string_view rest = input.rest();
    std::vector<uint8_t> content =
        wrap ? wrappedFile(rest) : std::vector<uint8_t>(rest.begin(), rest.end());

    BirdFile file;
    bool loaded = file.loadContent(content.data(), content.size());
    fuzzExpect(BirdFile::isLoadable(content.data(), content.size()) == loaded,
               "isLoadable answers as loading does");
    if (!loaded) {
        return 0;
    }
    (void)file.getVersion();
    (void)file.getName();
    (void)file.modelMatches("Hickory");
    (void)file.isConsistent();
    (void)file.getObjects(BIRD_OBJ_LOADER);
    bool takes = file.takesSerialNumber();
    bool written = file.setSerialNumber(serial);
    fuzzExpect(takes == written, "setSerialNumber writes exactly when takesSerialNumber says so");
    file.scrambleImages({serial, ~serial, serial >> 3, 0x5A5A5A5A});
    (void)file.serialNumberMatches(file.getDescriptorSerial());
    return 0;
}
