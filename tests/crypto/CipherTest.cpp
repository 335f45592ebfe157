// The stored form of an encrypted text, checked against vectors made with the openssl
// command line (tests/crypto/derive-vectors.sh), independently of our cipher code.
//
// Every vector uses the nonce 01 02 03 04 05 06 07 08, so IV = 0102030405060708 0000000000000000.
// Keys:
//   K1 = "Quarn test key #1" (17 characters):
//        d=$(printf '%s' 'Quarn test key #1' | openssl dgst -sha1 -binary | xxd -p)
//        K1 = $d${d:0:24}
//   K2 = "Sixteen chars ok" (16 UTF-16 code units): printf '%s' 'Sixteen chars ok' | iconv -t UTF-16LE
//   K3 = "Pässwörd€": SHA-1 of its Windows-1252 bytes (iconv -t CP1252), then as K1.
// Bodies:
//   CFB-8: printf '%s' TEXT | openssl enc -aes-256-cfb8 -K $K -iv $IV -nosalt
//   CBC:   printf '%s' TEXT | openssl enc -aes-256-cbc -nopad -K $K -iv $IV -nosalt
//   stealing (16k + m): C1..C[k-1] with the CBC command; then with single blocks of
//          openssl enc -aes-256-ecb -nopad -K $K:  X = E(Pk ^ C[k-1]);
//          Y = Q . X[m..16); Z = E(Y ^ C[k-1]); body = C1..C[k-1] . Z . X[0..m)
// Stored form: printf NONCE.BODY | xxd -r -p | base64 -w0
#include "CryptoLib.h"
#include "Quarn.Crypto.h"
#include "TextEncoding.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using Quarn::Crypto::Decrypt;
using Quarn::Crypto::Encrypt;
namespace Internal = Quarn::Crypto::Internal;

constexpr const char* kK1 = "Quarn test key #1";
constexpr const char* kK2 = "Sixteen chars ok";
constexpr const char* kK3 = "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC";

const Internal::Nonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8};

struct Vector {
    const char* password;
    std::string plaintext;
    const char* stored;
    const char* mode;
};

const Vector kVectors[] = {
    {kK1, "abc", "AQIDBAUGBwiR+Jw=", "CFB-8, 3 bytes"},
    {kK1, "fifteen bytes!!", "AQIDBAUGBwiWKhc8jHGl5JEnBEtzw60=", "CFB-8, 15 bytes"},
    {kK1, "sixteen bytes ok", "AQIDBAUGBwga2e8PJ0lOFxHKcWH9XZY6", "CBC, 16 bytes"},
    {kK1, "thirty-two bytes of plain text..",
     "AQIDBAUGBwhJzl1Aaiz3YuwQijeP4/ap1n0YJKwVbS3cVp5sRk7HMA==", "CBC, 32 bytes"},
    {kK1, "seventeen bytes!!", "AQIDBAUGBwgGEue4k4VmKmyMMGkisvYZZw==", "stealing, k=1 m=1"},
    {kK1, "thirty-one bytes of plain text.",
     "AQIDBAUGBwg4jigVVlcdD+6E0WPRFypACNO10DV7vMhAQd9GtPjn", "stealing, k=1 m=15"},
    {kK1, "thirty-three bytes of plain text.",
     "AQIDBAUGBwiQ4eUJxev3x0ta9+qWqcoR0n8eUqdMaFFBo8skID3tovE=", "stealing, k=2 m=1"},
    {kK2, "sixteen bytes ok", "AQIDBAUGBwgFr/FIr+lwcY0IKNNxAasN", "UTF-16LE key, CBC"},
    {kK3, "Gr\xC3\xBC\xC3\x9F" "e", "AQIDBAUGBwhAVgrguvJ9", "Windows-1252 key, CFB-8, UTF-8 text"},
    {kK3, "Gr\xC3\xB6\xC3\x9F" "en\xC3\xA4nderung\xE2\x82\xAC", "AQIDBAUGBwgGHSn2jQYWEfAGpaJxxmTSzYUrjA==",
     "Windows-1252 key, stealing, UTF-8 text"},
};

std::string Hex(const std::array<std::uint8_t, 32>& key) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : key) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

std::string Text(std::size_t bytes, std::string_view unit) {
    std::string s;
    while (s.size() + unit.size() <= bytes) s += unit;
    return s + std::string(bytes - s.size(), 'x');
}

TEST(CipherVectors, DecryptReadsTheFixedStoredForms) {
    for (const auto& v : kVectors) EXPECT_EQ(Decrypt(v.password, v.stored), v.plaintext) << v.mode;
}

TEST(CipherVectors, EncryptWritesThemWithTheSameNonce) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(Internal::Encrypt(v.password, v.plaintext, [] { return kNonce; }), v.stored) << v.mode;
    }
}

TEST(CipherKey, DerivesFromUtf16OrSha1OfWindows1252) {
    EXPECT_EQ(Hex(Internal::DeriveKey(kK1)),
              "22badb9da28ab79733cca550ca87ebffa593356b22badb9da28ab79733cca550");
    EXPECT_EQ(Hex(Internal::DeriveKey(kK2)),
              "5300690078007400650065006e0020006300680061007200730020006f006b00");
    EXPECT_EQ(Hex(Internal::DeriveKey(kK3)),
              "1a75fecd283f8da02a7d51bcaed20c35db5c8b051a75fecd283f8da02a7d51bc");
    // Characters outside Windows-1252 become "?" before hashing.
    EXPECT_EQ(Internal::DeriveKey("\xE5\xAF\x86\xE7\xA0\x81"), Internal::DeriveKey("??"));
    // 15 ASCII characters and an emoji are 17 code units: hashed, the emoji as one "?".
    //   printf 'aaaaaaaaaaaaaaa?' | openssl dgst -sha1
    EXPECT_EQ(Hex(Internal::DeriveKey(std::string(15, 'a') + "\xF0\x9F\x98\x80")).substr(0, 40),
              "b5e715162830dacd0f0fa0f707377754f924f16f");
    // 14 ASCII characters and an emoji are 16 code units: taken as UTF-16LE.
    const auto direct = Internal::DeriveKey(std::string(14, 'a') + "\xF0\x9F\x98\x80");
    EXPECT_EQ(Hex(direct).substr(56), "3dd800de");
}

TEST(CipherRoundTrip, EveryLengthClassAndNonAsciiText) {
    for (const std::size_t n : {0, 1, 15, 16, 17, 31, 32, 33}) {
        for (const std::string_view unit : {"a", "\xC3\xBC", "\xE2\x82\xAC"}) {
            const std::string plain = Text(n, unit);
            ASSERT_EQ(plain.size(), n);
            EXPECT_EQ(Decrypt(kK1, Encrypt(kK1, plain)), plain) << n << " bytes of " << unit;
        }
    }
}

TEST(CipherStoredForm, LengthIsNoncePlusTextInBase64) {
    const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 12}, {15, 32}, {16, 32}, {17, 36}};
    for (const auto& [bytes, characters] : cases) {
        EXPECT_EQ(Encrypt(kK1, std::string(bytes, 'p')).size(), characters) << bytes;
    }
}

TEST(CipherStoredForm, TwoEncryptionsDifferInNonceAndBody) {
    const std::string plain = "the same text twice";
    const auto a = CryptoLib::Base64DecodeLenient(Encrypt(kK1, plain));
    const auto b = CryptoLib::Base64DecodeLenient(Encrypt(kK1, plain));
    ASSERT_EQ(a.size(), 8 + plain.size());
    ASSERT_EQ(b.size(), a.size());
    EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, b.begin()));
    EXPECT_FALSE(std::equal(a.begin() + 8, a.end(), b.begin() + 8));
}

TEST(CipherDecrypt, ShortOrEmptyStoredTextsGiveTheEmptyText) {
    for (const char* stored : {"", "AQIDBAUGBwg=", "AQID", "AQI"}) {
        EXPECT_EQ(Decrypt(kK1, stored), "") << stored;
    }
}

TEST(CipherDecrypt, IgnoresTheLastOneToThreeCharactersOfAnUnevenText) {
    const std::string stored = "AQIDBAUGBwga2e8PJ0lOFxHKcWH9XZY6";  // "sixteen bytes ok"
    for (const char* tail : {"Q", "QU", "QUJ"}) EXPECT_EQ(Decrypt(kK1, stored + tail), "sixteen bytes ok");
}

TEST(CipherDecrypt, BytesThatAreNotUtf8AreAnEncodingError) {
    // Plaintext FF FE, made like the vectors above: printf '\xff\xfe' | openssl enc -aes-256-cfb8 ...
    EXPECT_THROW(Decrypt(kK1, "AQIDBAUGBwgP0g=="), TextEncoding::EEncodingError);
}

TEST(CipherEncrypt, RejectsTextThatIsNotUtf8) {
    EXPECT_THROW(Encrypt(kK1, "J\xF6rg"), TextEncoding::EEncodingError);
    EXPECT_THROW(Encrypt("\xFF", "text"), TextEncoding::EEncodingError);
}

} // namespace
