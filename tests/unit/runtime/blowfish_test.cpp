// Blowfish text cipher.
#include "runtime/blowfish.h"

#include <gtest/gtest.h>

namespace {

// Published Blowfish vectors, written in the 12-character block form (right half first, each
// half least significant 6 bits first).
TEST(Blowfish, KnownAnswers) {
    // Key "abcdefghijklmnopqrstuvwxyz", plaintext "BLOWFISH" -> 324ED0FE F413A203.
    EXPECT_EQ(blowfish_encrypt("abcdefghijklmnopqrstuvwxyz", "BLOWFISH"), "16U2O1Y1HhM.");
    // Key and plaintext all ones -> 51866FD5 B85ECB8A.
    const std::string ones(8, '\xff');
    EXPECT_EQ(blowfish_encrypt(ones, ones), "8IGlS0jZAvf/");
    // Key and plaintext all zero -> 4EF99745 6198DD78.
    const std::string zeros(8, '\0');
    EXPECT_EQ(blowfish_encrypt(zeros, zeros), "SPbAv/3rnYc/");
}

TEST(Blowfish, PaddingAndLengths) {
    EXPECT_EQ(blowfish_encrypt("key", ""), "");
    // A short text is padded with zero bytes to a whole block.
    EXPECT_EQ(blowfish_encrypt("key", "abc"),
              blowfish_encrypt("key", std::string("abc\0\0\0\0\0", 8)));
    EXPECT_EQ(blowfish_encrypt("key", "123456789").size(), 24u);
    EXPECT_NE(blowfish_encrypt("key1", "secret"), blowfish_encrypt("key2", "secret"));
    EXPECT_EQ(blowfish_encrypt("", "secret").size(), 12u);
}

}  // namespace
