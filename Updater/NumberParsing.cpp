/*
 * Parses a string made only of hexadecimal or decimal digits into a 32-bit value. All four entry
 * points share one parser. It first rejects any character outside its digit set, then adds up the
 * digits in 64 bits and either clamps a value past 0xFFFFFFFF or refuses it.
 */
#include "NumberParsing.h"

#include <cstring>

namespace {

constexpr const char *kHexDigits = "0123456789ABCDEFabcdef";
constexpr const char *kDecimalDigits = "0123456789";

// Only called on characters already checked against the digit set, so anything that is not 0-9 or
// a-f is taken as A-F.
unsigned digitValue(char digit) {
    if (digit >= '0' && digit <= '9') {
        return static_cast<unsigned>(digit - '0');
    }
    if (digit >= 'a' && digit <= 'f') {
        return static_cast<unsigned>(digit - 'a' + 10);
    }
    return static_cast<unsigned>(digit - 'A' + 10);
}

enum class Overflow { saturate, refuse };

uint32_t parseWithDigits(const char *text, const char **end, const char *digits, unsigned base,
                         Overflow overflow = Overflow::saturate) {
    if (text == nullptr || end == nullptr || text[std::strspn(text, digits)] != '\0') {
        return 0;
    }
    uint64_t value = 0;
    const char *cursor = text;
    for (; *cursor != '\0'; ++cursor) {
        value = value * base + digitValue(*cursor);
        // Pinning at 2^32 keeps later multiplications inside 64 bits, since 2^32 * 16 + 15 still
        // fits. For hex "FFFFFFFF0", the ninth digit gives 0xFFFFFFFF0, which is pinned and then
        // saturated to 0xFFFFFFFF or refused as 0.
        if (value > UINT32_MAX) {
            value = UINT32_MAX + uint64_t{1};
        }
    }
    if (value > UINT32_MAX) {
        if (overflow == Overflow::refuse) {
            return 0;
        }
        value = UINT32_MAX;
    }
    *end = cursor;
    return static_cast<uint32_t>(value);
}

} // namespace

uint32_t parseHexSerial(const char *text, const char **end) {
    return parseWithDigits(text, end, kHexDigits, 16);
}

uint32_t parseDecimal(const char *text, const char **end) {
    return parseWithDigits(text, end, kDecimalDigits, 10);
}

uint32_t parseHexSerialWithin32Bits(const char *text, const char **end) {
    return parseWithDigits(text, end, kHexDigits, 16, Overflow::refuse);
}

uint32_t parseDecimalWithin32Bits(const char *text, const char **end) {
    return parseWithDigits(text, end, kDecimalDigits, 10, Overflow::refuse);
}
