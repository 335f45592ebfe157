// The byte-level coding shared by the storage format and the history's batches: values of every
// class go through encode and decode unchanged, in their one shortest form; each kind of damage
// is reported where it starts; the text rules of the two formats.
#include <limits>

#include <gtest/gtest.h>

#include "FireDAC.Coding.h"

namespace {

using namespace FireDAC;
using namespace FireDAC::Coding;

// The head takes the tag and what goes before the text or bytes, while payload only views them, so
// the two are joined here into one string that owns its bytes.
std::string Encode(const TFDValue& value, TTextRule rule) {
    std::uint8_t head[MaxValueHeadBytes];
    std::string_view payload;
    const std::uint8_t* end = EncodeValueHead(head, value, rule, payload);
    return std::string(reinterpret_cast<const char*>(head), static_cast<std::size_t>(end - head)) + std::string(payload);
}

// What one decode leaves behind: at counts bytes from the start of the input, so a test can check
// the place of an error as well as its kind.
struct TDecoded {
    TDecodeError error;
    TFDValue value;
    std::size_t at; // where p stopped
};

// The end is passed as a pointer, so zero bytes inside the input are ordinary data. DecodeValue
// moves p itself, and its distance from begin becomes at, on failure as on success.
TDecoded Decode(const std::string& bytes, TTextRule rule) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint8_t* p = begin;
    TDecoded d{};
    std::uint8_t tag = 0;
    const char* what = "";
    d.error = DecodeValue(p, begin + bytes.size(), rule, d.value, tag, what);
    d.at = static_cast<std::size_t>(p - begin);
    return d;
}

// The integers sit at the edges of the varint lengths: 63 and -64 are the last that fit one byte,
// 64 the first that needs two. The 300 characters do the same for a length, which no longer fits
// the seven bits of one byte.
TEST(Coding, EveryValueRoundTripsInItsShortestForm) {
    const TFDValue values[] = {std::monostate{},
                               std::int64_t{0},
                               std::int64_t{-1},
                               std::int64_t{63},
                               std::int64_t{-64},
                               std::int64_t{64},
                               std::numeric_limits<std::int64_t>::max(),
                               std::numeric_limits<std::int64_t>::min(),
                               -0.0,
                               std::numeric_limits<double>::infinity(),
                               std::string(),
                               std::string("M\xC3\xBCnchen"),
                               std::string("\xEF\xBB\xBF" "BOM"), // U+FEFF first: an ordinary character
                               std::string(300, 'x'),
                               TBytes{},
                               TBytes{0, 255}};
    // The text in the list is all valid UTF-8, so even the strictest rule has to accept it.
    for (TTextRule rule : {TTextRule::Utf8Only, TTextRule::Utf8OrBytes, TTextRule::AnyBytes}) {
        for (const TFDValue& v : values) {
            const std::string bytes = Encode(v, rule);
            const TDecoded d = Decode(bytes, rule);
            EXPECT_EQ(d.error, TDecodeError::None);
            EXPECT_TRUE(SameValue(d.value, v)) << bytes.size();
            // The decoder must stop exactly behind the value, or the next value in a longer stream
            // would be read from the wrong place.
            EXPECT_EQ(d.at, bytes.size());
        }
    }
    // Signs are folded into the low bit: -64 becomes 127, one byte 7F, while 64 becomes 128 and
    // takes 80 01. The minimum becomes the largest unsigned number, ten bytes after the tag.
    EXPECT_EQ(Encode(std::int64_t{-64}, TTextRule::AnyBytes), std::string("\x01\x7F", 2));
    EXPECT_EQ(Encode(std::int64_t{64}, TTextRule::AnyBytes), std::string("\x01\x80\x01", 3));
    EXPECT_EQ(Encode(std::numeric_limits<std::int64_t>::min(), TTextRule::AnyBytes).size(), 11u);
}

// Text that is not UTF-8: 05 where the format has text-bytes, 03 with its bytes where the
// format keeps any bytes, refused where neither.
TEST(Coding, TextRulesOfTheFormats) {
    const std::string latin1 = "M\xFCnchen";
    EXPECT_EQ(Encode(latin1, TTextRule::Utf8OrBytes)[0], TagTextBytes);
    EXPECT_EQ(Encode(std::string("\xEF\xBB\xBF"), TTextRule::Utf8OrBytes)[0], TagText);
    EXPECT_EQ(Encode(latin1, TTextRule::AnyBytes)[0], TagText);
    EXPECT_EQ(Decode(Encode(latin1, TTextRule::AnyBytes), TTextRule::AnyBytes).value, TFDValue(latin1));
    // Bytes written under one rule are not always readable under another: the same tag 03 passes
    // with AnyBytes and fails the UTF-8 check here.
    EXPECT_EQ(Decode(Encode(latin1, TTextRule::AnyBytes), TTextRule::Utf8Only).error, TDecodeError::BadUtf8);
    EXPECT_EQ(Decode(Encode(latin1, TTextRule::Utf8OrBytes), TTextRule::Utf8Only).error, TDecodeError::UnknownTag);
    EXPECT_EQ(Decode(Encode(latin1, TTextRule::Utf8OrBytes), TTextRule::AnyBytes).error, TDecodeError::UnknownTag);
    // A plain "a" is valid UTF-8 and belongs under the text tag. Accepting it under 05 too would
    // give one value two encodings. The literal is split because "a" would otherwise be read as
    // part of the hex escape.
    EXPECT_EQ(Decode(std::string("\x05\x01" "a", 3), TTextRule::Utf8OrBytes).error, TDecodeError::Utf8AsTextBytes);
}

// A cut-off varint is reported at the end of the input, a malformed one at its first byte. Text
// and reals that are too short are reported where their content begins, behind tag and length.
// Nine FF bytes carry 63 bits, so the tenth may add only one more: 01 fits, 02 does not.
TEST(Coding, DamageIsReportedWhereItStarts) {
    struct Case {
        const char* name;
        std::string bytes;
        TDecodeError error;
        std::size_t at;
    } cases[] = {
        {"empty", "", TDecodeError::Truncated, 0},
        {"unknown tag", "\x07", TDecodeError::UnknownTag, 0},
        {"integer cut off", "\x01\x80", TDecodeError::Truncated, 2},
        {"non-shortest integer", std::string("\x01\x80\x00", 3), TDecodeError::VarintNotShortest, 1},
        {"non-shortest length", std::string("\x03\x81\x00" "a", 4), TDecodeError::VarintNotShortest, 1},
        {"integer beyond 64 bits", "\x01" + std::string(9, '\xFF') + "\x02", TDecodeError::VarintTooLong, 1},
        {"real cut off", "\x02\x01\x02", TDecodeError::Truncated, 1},
        {"length past the end", "\x04\x05\x01", TDecodeError::Truncated, 2},
        {"overlong UTF-8", "\x03\x02\xC0\x80", TDecodeError::BadUtf8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TDecoded d = Decode(c.bytes, TTextRule::Utf8OrBytes);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(d.at, c.at);
    }
    // The largest varint in its 10 bytes is fine; the same number padded is not.
    const std::string max = std::string(9, '\xFF') + "\x01";
    const auto* p = reinterpret_cast<const std::uint8_t*>(max.data());
    std::uint64_t v = 0;
    EXPECT_EQ(DecodeVarint(p, p + max.size(), v), TDecodeError::None);
    EXPECT_EQ(v, std::numeric_limits<std::uint64_t>::max());
}

} // namespace
