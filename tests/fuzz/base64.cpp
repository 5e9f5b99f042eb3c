// The base64 decoder that turns the server's reply into a BIRD file.
#include "FuzzInput.h"

#include "Base64.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    if (base64Decode(text)) {
        fuzzExpect(size % 4 == 0 && text.size() <= size / 4 * 3, "decoded size fits the text");
        fuzzExpect(text.size() + 2 >= size / 4 * 3, "only padding shortens the last group");
    }
    return 0;
}
