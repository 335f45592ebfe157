// Primitives under the password cipher: Base64 both ways, block-mode preconditions and
// round trips, random bytes, constant-time comparison.
#include "CryptoLib.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace CryptoLib;

// Makes an owned copy of the characters, so the result outlives the temporary buffer that a decode
// call returns and can be compared with a plain string.
std::string Text(const Bytes& b) { return std::string(AsText(b)); }

TEST(Base64, EncodesRfc4648Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    // The lengths 0 to 6 take the last group through its three forms (full, one "=", two "=")
    // twice. Each row is checked in both directions.
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded) << plain;
        EXPECT_EQ(Text(Base64DecodeLenient(encoded)), plain) << encoded;
    }
}

TEST(Base64, EncodesLongInputOnOneLine) {
    // 300 bytes are 100 groups of three, so exactly 400 characters without padding. That is long
    // enough to show an encoder that breaks its output into lines.
    const std::string plain(300, 'x');
    const std::string encoded = Base64Encode(AsBytes(plain));
    EXPECT_EQ(encoded.size(), 400u);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

TEST(Base64, DecodesLeniently) {
    const struct {
        const char* encoded;
        std::string plain;
        const char* why;
    } cases[] = {
        {"Zm9vYg", "foo", "a last group of fewer than four characters is ignored"},
        {"Zm9", "", "a lone short group gives nothing"},
        {"Zg==Zm9v", "ffoo", "decoding goes on in the group after padding"},
        {"Zm=v", "f", "a group stops at its first ="},
        {"Z===", "", "one character before = gives no byte"},
        {"=Zm9", "", "a group starting with = gives nothing"},
        {"Zm9!", "fo@", "a character outside the alphabet counts as 0 (like A)"},
        {"Zm9A", "fo@", "the same group written with A"},
        {"Zm\n9v", "f`=", "a line break is outside the alphabet too"},
    };
    // In "Zm\n9v" the first group is Z, m, line break, 9, with the values 25, 38, 0 and 61. They
    // join to the bytes 66 60 3D, which read "f`=", and the leftover "v" is dropped as a short
    // group.
    for (const auto& c : cases) EXPECT_EQ(Text(Base64DecodeLenient(c.encoded)), c.plain) << c.why;
}

// Plain CBC takes whole blocks, so 15 bytes are refused. Stealing needs more than one block and a
// partial last one, so 15 and 16 are too short and 32 leaves no partial block.
TEST(BlockModes, RejectLengthsTheirModeCannotTake) {
    Aes256 aes(Key256{});
    const Block iv{};
    const Bytes fifteen(15), sixteen(16), thirtyTwo(32);
    EXPECT_THROW(CbcEncrypt(aes, iv, fifteen), std::invalid_argument);
    EXPECT_THROW(CbcDecrypt(aes, iv, fifteen), std::invalid_argument);
    EXPECT_THROW(CbcStealEncrypt(aes, iv, fifteen), std::invalid_argument);
    EXPECT_THROW(CbcStealEncrypt(aes, iv, sixteen), std::invalid_argument);
    EXPECT_THROW(CbcStealDecrypt(aes, iv, thirtyTwo), std::invalid_argument);
}

TEST(BlockModes, RoundTripEveryLengthUpToFourBlocks) {
    Key256 key;
    RandomBytes(key);
    Aes256 aes(key);
    Block iv;
    RandomBytes(iv);
    // CFB-8 is tried at each length, CBC at the multiples of 16 including 0, and stealing at the
    // other lengths from 17 to 63. Lengths 1 to 15 have CFB-8 alone.
    for (std::size_t n = 0; n <= 64; ++n) {
        Bytes plain(n);
        RandomBytes(plain);
        const Bytes cfb = Cfb8Encrypt(aes, iv, plain);
        EXPECT_EQ(Cfb8Decrypt(aes, iv, cfb), plain) << n;
        if (n % 16 == 0) {
            EXPECT_EQ(CbcDecrypt(aes, iv, CbcEncrypt(aes, iv, plain)), plain) << n;
        } else if (n > 16) {
            const Bytes stolen = CbcStealEncrypt(aes, iv, plain);
            // Stealing adds no padding, so the output must be as long as the input.
            EXPECT_EQ(stolen.size(), n);
            EXPECT_EQ(CbcStealDecrypt(aes, iv, stolen), plain) << n;
        }
    }
}

TEST(SameSecret, ComparesContentAndLength) {
    EXPECT_TRUE(SameSecret("", ""));
    EXPECT_TRUE(SameSecret("secret", "secret"));
    EXPECT_FALSE(SameSecret("secret", "secreT"));
    EXPECT_FALSE(SameSecret("secret", "secret2"));
    EXPECT_FALSE(SameSecret("", "x"));
    // The explicit length keeps the zero byte inside the string. A comparison that stopped there
    // would see "a" on both sides and report a match.
    EXPECT_FALSE(SameSecret(std::string("a\0b", 3), "a"));
}

} // namespace
