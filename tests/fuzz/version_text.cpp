// Version words shown as text, and version texts compared the way build lists order them.
#include "FuzzInput.h"

#include "ServerCommClass.h"

#include <quillmark/vVersion.h>

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput input(data, size);
    uint32_t word = input.word();
    // Room runs from 0 to 39 and fits the 40-char text. Room 0 passes a null buffer.
    size_t room = input.byte() % 40;
    char text[40];
    // Filling with 'x' makes a missing terminator visible to memchr within the room.
    std::memset(text, 'x', sizeof text);
    int length = vVersion_ParseString(word, room == 0 ? nullptr : text, room);
    if (room > 0 && length >= 0) {
        fuzzExpect(std::memchr(text, 0, room) != nullptr, "the version text ends inside its room");
    }
    // x and y take one piece each and z takes the rest, so three independent version texts are
    // compared.
    BuildListEntry x{"1", std::string(input.piece())};
    BuildListEntry y{"2", std::string(input.piece())};
    BuildListEntry z{"3", std::string(input.rest())};
    bool xy = ServerCommClass::_sortVersion(x, y);
    bool yx = ServerCommClass::_sortVersion(y, x);
    fuzzExpect(!(xy && yx), "two versions are not each newer than the other");
    // Transitivity is checked only when x precedes y and y precedes z.
    if (xy && ServerCommClass::_sortVersion(y, z)) {
        fuzzExpect(ServerCommClass::_sortVersion(x, z), "newer is transitive");
    }
    (void)vVersion_HasFeature(x.version.c_str());
    return 0;
}
