/*
 * Runs the hexadecimal serial and decimal parsers and their 32-bit-bounded forms through a table,
 * checking each case's value and where the end pointer is left. It then checks that a null text or
 * a null end pointer yields zero.
 */
#include "NumberParsing.h"

#include <gtest/gtest.h>

TEST(NumberParsing, HexAndDecimalTable) {
    struct Case {
        bool hex;
        const char *text;
        uint32_t value;
        bool converted; // end set to the terminator
        // The ...Within32Bits forms refuse (0, end untouched) what the plain ones saturate.
        bool fits = true;
    } cases[] = {
        {true, "40F5849A", 0x40F5849A, true},
        {true, "40f5849a", 0x40F5849A, true},
        {true, "0", 0, true},
        {true, "", 0, true},
        {true, "FFFFFFFF", 0xFFFFFFFF, true},
        {true, "100000000", 0xFFFFFFFF, true, false},
        {true, "00000000FFFFFFFF", 0xFFFFFFFF, true},
        {true, "123456789ABCDEF0123", 0xFFFFFFFF, true, false},
        {true, "0x12", 0, false},
        {true, "12G", 0, false},
        {true, "-1", 0, false},
        {true, " 1", 0, false},
        {false, "115200", 115200, true},
        {false, "4294967295", 4294967295u, true},
        {false, "4294967296", 0xFFFFFFFF, true, false},
        {false, "99999999999999999999", 0xFFFFFFFF, true, false},
        {false, "12ab", 0, false},
        {false, "A", 0, false},
        {false, "+5", 0, false},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        // The plain forms saturate at 0xFFFFFFFF once the digits exceed 32 bits. For example,
        // "100000000" is nine hex digits and gives 0xFFFFFFFF with end at the terminator. Leading
        // zeros, as in "00000000FFFFFFFF", still fit, so the bounded form accepts that case too.
        uint32_t value = c.hex ? parseHexSerial(c.text, &end) : parseDecimal(c.text, &end);
        EXPECT_EQ(value, c.value) << c.text;
        if (c.converted) {
            EXPECT_EQ(end, c.text + std::char_traits<char>::length(c.text)) << c.text;
        } else {
            // Any character outside the digits, including a 0x prefix, a sign or a leading space,
            // leaves end null and the value 0. An empty text still counts as converted.
            EXPECT_EQ(end, nullptr) << c.text;
        }
        const char *strictEnd = nullptr;
        uint32_t strict = c.hex ? parseHexSerialWithin32Bits(c.text, &strictEnd)
                                : parseDecimalWithin32Bits(c.text, &strictEnd);
        EXPECT_EQ(strict, c.fits ? c.value : 0) << c.text;
        EXPECT_EQ(strictEnd, c.fits ? end : nullptr) << c.text;
    }
}

TEST(NumberParsing, NullEndOrTextGivesZero) {
    EXPECT_EQ(parseHexSerial("FF", nullptr), 0u);
    EXPECT_EQ(parseDecimal("12", nullptr), 0u);
    const char *end = nullptr;
    EXPECT_EQ(parseHexSerial(nullptr, &end), 0u);
    EXPECT_EQ(end, nullptr);
}
