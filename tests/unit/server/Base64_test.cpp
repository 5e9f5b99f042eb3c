#include "Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
    std::string text;
    std::string bytes;
};

std::string decodeToString(const std::string &text, bool &decoded) {
    std::string bytes = text;
    decoded = base64Decode(bytes);
    return decoded ? bytes : std::string();
}

} // namespace

TEST(Base64, DecodesStandardTextWithPadding) {
    const DecodeCase cases[] = {
        {"", ""},
        {"QUJD", "ABC"},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/8=", "\xFB\xFF"},
        {"AP8A", std::string("\x00\xFF\x00", 3)},
    };
    for (const DecodeCase &c : cases) {
        bool decoded = false;
        EXPECT_EQ(decodeToString(c.text, decoded), c.bytes) << c.text;
        EXPECT_TRUE(decoded) << c.text;
    }
}

TEST(Base64, RefusesTextThatIsNotCleanBase64) {
    const std::string refused[] = {
        "QUJDQUJDQU",  // not a multiple of 4
        "QUJ!",        // outside the alphabet
        "QU=D",        // padding in the middle of a group
        "Q===",        // three padding characters
        "=QUJ",        // padding first
        "QUJDQUJ\r",   // a carriage return left on the line
        "QU I",        // a space
        "QUJD====",    // a group of padding only
        "QQ==QUJD",    // padding before the last group
        "QUJDQ!==",    // outside the alphabet, in a last group with padding
        "QUJDQU\x7F=", // a control character, in a last group with padding
        "\xC3\xA9QQ",  // bytes above 127
        std::string("QU\0D", 4),
    };
    for (const std::string &text : refused) {
        bool decoded = true;
        decodeToString(text, decoded);
        EXPECT_FALSE(decoded) << text;
    }
}

TEST(Base64, TheBytesTakeThePlaceOfTheWholeText) {
    std::string text = "Zm9vYmE=";
    ASSERT_TRUE(base64Decode(text));
    EXPECT_EQ(text.size(), 5u);
    EXPECT_EQ(text, "fooba");
    EXPECT_EQ(text.c_str()[5], '\0');
}

TEST(Base64, ALongTextDecodesInPlaceWithoutReadingWhatItWroteOver) {
    std::string bytes;
    for (int repeat = 0; repeat < 1000; ++repeat) {
        for (int value = 0; value < 256; ++value) {
            bytes += static_cast<char>(value * 7 + repeat);
        }
    }
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i + 3 <= bytes.size(); i += 3) {
        const uint32_t bits = uint32_t(uint8_t(bytes[i])) << 16 |
                              uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) {
            text += alphabet[(bits >> shift) & 63];
        }
    }
    ASSERT_EQ(bytes.size() % 3, 1u);
    const uint32_t last = uint32_t(uint8_t(bytes.back())) << 16;
    text += alphabet[last >> 18];
    text += alphabet[(last >> 12) & 63];
    text += "==";
    ASSERT_TRUE(base64Decode(text));
    EXPECT_EQ(text, bytes);
}

TEST(Base64, DecodesEveryByteValue) {
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        bytes += static_cast<char>(value);
    }
    // The 256 byte values 0..255 in order, as encoded by any standard encoder.
    const std::string text =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB"
        "QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD"
        "hIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TF"
        "xsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
    bool decoded = false;
    EXPECT_EQ(decodeToString(text, decoded), bytes);
    EXPECT_TRUE(decoded);
}
