#include "Base64.h"

#include <array>
#include <cstring>

namespace {

constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> table{};
    table.fill(kNotInAlphabet);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<int8_t>(value);
    }
    return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = makeDecodeTable();

size_t paddingCount(const char *text, size_t length) {
    if (text[length - 1] != '=') {
        return 0;
    }
    return text[length - 2] == '=' ? 2 : 1;
}

// Four characters to three bytes; false when one of them is outside the alphabet. Whole BIRD
// files pass through here, so the four are checked at once, not one by one.
bool decodeGroup(const char *group, uint8_t *out) {
    const int32_t a = kDecodeTable[static_cast<unsigned char>(group[0])];
    const int32_t b = kDecodeTable[static_cast<unsigned char>(group[1])];
    const int32_t c = kDecodeTable[static_cast<unsigned char>(group[2])];
    const int32_t d = kDecodeTable[static_cast<unsigned char>(group[3])];
    if ((a | b | c | d) < 0) {
        return false;
    }
    const uint32_t bits = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
    out[0] = static_cast<uint8_t>(bits >> 16);
    out[1] = static_cast<uint8_t>(bits >> 8);
    out[2] = static_cast<uint8_t>(bits);
    return true;
}

} // namespace

std::unique_ptr<uint8_t[]> base64Decode(const char *text, size_t length, size_t &outLength) {
    if (length % 4 != 0 || (text == nullptr && length != 0)) {
        return nullptr;
    }
    size_t padding = length == 0 ? 0 : paddingCount(text, length);
    size_t decodedLength = length / 4 * 3 - padding;
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(decodedLength + 1);
    // The last group is decoded apart when it holds the padding.
    size_t whole = padding == 0 ? length : length - 4;
    uint8_t *out = bytes.get();
    for (size_t group = 0; group < whole; group += 4, out += 3) {
        if (!decodeGroup(text + group, out)) {
            return nullptr;
        }
    }
    if (padding != 0) {
        // "A" stands for zero bits, as the padding does.
        char last[4] = {'A', 'A', 'A', 'A'};
        std::memcpy(last, text + whole, 4 - padding);
        uint8_t tail[3];
        if (!decodeGroup(last, tail)) {
            return nullptr;
        }
        std::memcpy(out, tail, 3 - padding);
    }
    bytes[decodedLength] = 0;
    outLength = decodedLength;
    return bytes;
}
