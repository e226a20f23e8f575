/*
 * Checks the base64 form of an SDES key and salt, 30 bytes as 40 characters, in both directions,
 * and the random character source beside it. The round trip tests encoder and decoder against each
 * other; the table holds the decoder to fixed texts, so a mistake shared by both would still show.
 */
#include "media/sdes_key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(SdesKey, EncodeGivesFortyCharactersThatDecodeBack) {
    uint8_t patterns[3][30];
    std::memset(patterns[0], 0x00, 30);
    std::memset(patterns[1], 0xFF, 30);
    for (int i = 0; i < 30; ++i) patterns[2][i] = static_cast<uint8_t>(i * 37 + 5);
    for (auto& bytes : patterns) {
        char text[41];
        // With no zero in the buffer beforehand, a length of 40 proves that the encoder wrote the
        // terminator itself, in the last of the 41 bytes.
        std::memset(text, 'x', sizeof text);
        EncodeKeySaltBase64(bytes, text);
        ASSERT_EQ(std::strlen(text), 40u);
        EXPECT_EQ(std::string(text).find('='), std::string::npos);
        uint8_t back[30];
        ASSERT_EQ(DecodeKeyBase64(text, back, sizeof back), 30);
        EXPECT_EQ(std::memcmp(back, bytes, 30), 0);
    }
}

TEST(SdesKey, DecodeTable) {
    struct Case {
        const char* text;
        const char* bytes;  // expected, as text
    } cases[] = {
        // The inline key of RFC 4568's example offer.
        {"WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:32", "YS___semctl () {\t220;}\n}\nunles"},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TWE", "Ma"},
        {"TQ==", "M"},
        {"T", ""},  // a lone sextet carries no byte
        {"", ""},
        {"TW?u", "M"},  // decoding stops at the first character outside the alphabet
    };
    for (const auto& c : cases) {
        uint8_t out[64] = {};
        const int n = DecodeKeyBase64(c.text, out, sizeof out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)), c.bytes) << c.text;
    }
    uint8_t small[2];
    EXPECT_EQ(DecodeKeyBase64("TWFuTWFu", small, sizeof small), 2) << "never past the capacity";
    EXPECT_EQ(DecodeKeyBase64(nullptr, small, sizeof small), 0);
}

TEST(SdesKey, RandomCharactersComeFromOnePoolOfSeventyTwo) {
    std::set<char> seen;
    // 14400 draws give each character about 200 chances, so with even odds a missing one is
    // practically impossible and the exact count can be asserted.
    for (int i = 0; i < 72 * 200; ++i) {
        const char c = RandomKeyCharSDES();
        ASSERT_TRUE(c > ' ' && c < 127) << int(c);
        seen.insert(c);
    }
    EXPECT_EQ(seen.size(), 72u);
}

}  // namespace
