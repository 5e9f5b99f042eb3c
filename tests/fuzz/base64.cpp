// The base64 decoder that turns the server's reply into a BIRD file.
#include "FuzzInput.h"

#include "Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t length = 0;
    auto decoded = base64Decode(reinterpret_cast<const char *>(data), size, length);
    if (decoded != nullptr) {
        fuzzExpect(size % 4 == 0 && length <= size / 4 * 3, "decoded size fits the text");
        fuzzExpect(decoded[length] == 0, "decoded bytes are zero-terminated");
    }
    return 0;
}
