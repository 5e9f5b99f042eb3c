#include "Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Set in every table entry of a character outside the alphabet; above the 24 bits a group of
// four characters makes, so one comparison tells whether any of the four was outside it.
constexpr uint32_t kOutsideAlphabet = 0xFF000000;
constexpr uint32_t kGroupBitsMask = 0x00FFFFFF;
constexpr size_t kGroupCharacters = 4;
constexpr size_t kGroupBytes = 3;

// For each character, its six bits already shifted to where they sit in a group's 24 bits, so
// that a group decodes with four loads and no per-character shifting or checking.
template <int Shift> constexpr std::array<uint32_t, 256> makeDecodeTable() {
    std::array<uint32_t, 256> table{};
    table.fill(kOutsideAlphabet);
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint32_t value = 0; value < 64; ++value) {
        table[static_cast<unsigned char>(kAlphabet[value])] = value << Shift;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kFirst = makeDecodeTable<18>();
constexpr std::array<uint32_t, 256> kSecond = makeDecodeTable<12>();
constexpr std::array<uint32_t, 256> kThird = makeDecodeTable<6>();
constexpr std::array<uint32_t, 256> kFourth = makeDecodeTable<0>();

size_t paddingCount(const std::string &text) {
    if (text.empty() || text.back() != '=') {
        return 0;
    }
    return text[text.size() - 2] == '=' ? 2 : 1;
}

// Four characters to three bytes; false when one of them is outside the alphabet. The bytes may
// be written over the characters themselves: all four are read before any byte is written.
bool decodeGroup(const char *group, char *out) {
    const auto *characters = reinterpret_cast<const unsigned char *>(group);
    const uint32_t bits = kFirst[characters[0]] | kSecond[characters[1]] | kThird[characters[2]] |
                          kFourth[characters[3]];
    if ((bits & ~kGroupBitsMask) != 0) {
        return false;
    }
    out[0] = static_cast<char>(bits >> 16);
    out[1] = static_cast<char>(bits >> 8);
    out[2] = static_cast<char>(bits);
    return true;
}

} // namespace

bool base64Decode(std::string &text) {
    if (text.size() % kGroupCharacters != 0) {
        return false;
    }
    const size_t padding = paddingCount(text);
    const size_t decodedLength = text.size() / kGroupCharacters * kGroupBytes - padding;
    // The last group is decoded apart when it holds the padding.
    const size_t whole = padding == 0 ? text.size() : text.size() - kGroupCharacters;
    // Each group's bytes land before the next group's characters, so the text is never read
    // where it has been written over.
    char *out = text.data();
    for (size_t group = 0; group < whole; group += kGroupCharacters, out += kGroupBytes) {
        if (!decodeGroup(text.data() + group, out)) {
            return false;
        }
    }
    if (padding != 0) {
        // "A" stands for zero bits, as the padding does.
        char last[kGroupCharacters] = {'A', 'A', 'A', 'A'};
        std::memcpy(last, text.data() + whole, kGroupCharacters - padding);
        char tail[kGroupBytes];
        if (!decodeGroup(last, tail)) {
            return false;
        }
        std::memcpy(out, tail, kGroupBytes - padding);
    }
    text.resize(decodedLength);
    return true;
}
