/*
 * Checks SHA-256 against standard test vectors, and that several update calls give the same digest
 * as one call. It also checks that hex output is lowercase, and covers full Unicode lowering and
 * white-space trimming.
 */
#include "qhv/base/digest.hpp"

#include <gtest/gtest.h>

#include "qhv/base/unicode.hpp"

namespace qhv {
namespace {

TEST(Digest, Fips180Vectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Digest, StreamingEqualsOneShotAndHexIsLower) {
    Sha256 h;
    h.update("ab");
    h.update("c");
    EXPECT_EQ(hex_lower(h.finish()), sha256_hex("abc"));
    Digest d;
    // 32 bytes of 0xAB must give 64 characters "abab…".
    d.fill(0xAB);
    std::string want;
    for (int i = 0; i < 32; ++i) want += "ab";
    EXPECT_EQ(hex_lower(d), want);
}

TEST(Unicode, FullLowerCaseAndTrim) {
    EXPECT_EQ(unicode::to_lower_full("Data/Map.PAK"), "data/map.pak");
    EXPECT_EQ(unicode::to_lower_full("ΟΔΟΣ"), "οδος");    // final sigma
    EXPECT_EQ(unicode::to_lower_full("İ"), "i\xCC\x87");  // full mapping, not simple
    // Leading U+3000 and a trailing U+0085 count as white space too, not only ASCII.
    EXPECT_EQ(unicode::trim_white_space("\xE3\x80\x80 key\n\xC2\x85"), "key");
    EXPECT_EQ(unicode::trim_white_space(" a b "), "a b");
}

}  // namespace
}  // namespace qhv
