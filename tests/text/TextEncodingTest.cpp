// Conversions between UTF-8, UTF-16 and Windows-1252.
#include "TextEncoding.h"

#include <gtest/gtest.h>

namespace {

using namespace TextEncoding;

TEST(Utf8, RequireUtf8NamesTheTextNotItsContent) {
    try {
        RequireUtf8("secret\xFF", "The password");
        FAIL() << "no exception";
    } catch (const EEncodingError& e) {
        EXPECT_STREQ(e.what(), "The password is not valid UTF-8");
    }
}

TEST(Utf16, ConvertsBothWaysWithSurrogatePairs) {
    const std::string text = "A\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";  // A ä € 😀
    const std::u16string units = u"A\u00E4\u20AC\U0001F600";
    EXPECT_EQ(Utf8ToUtf16(text), units);
    EXPECT_EQ(Utf16ToUtf8(units), text);
    EXPECT_EQ(Utf16Length(text), 5u);
    EXPECT_THROW(Utf8ToUtf16("\xFF"), EEncodingError);
}

TEST(Utf16, LoneSurrogateBecomesReplacementCharacter) {
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(Utf16ToUtf8(std::u16string{char16_t(0xDC00)}), "\xEF\xBF\xBD");
}

TEST(Windows1252, DecodesEveryByte) {
    EXPECT_EQ(Windows1252ToUtf8("J\xF6rg \x80 \x9F"), "J\xC3\xB6rg \xE2\x82\xAC \xC5\xB8");
    EXPECT_EQ(Windows1252ToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
}

TEST(Windows1252, EncodesWithQuestionMarkForTheUnrepresentable) {
    // ä € Ÿ map into the page; U+0100, 密 and 😀 do not; U+0080 is no character of the page.
    EXPECT_EQ(Utf8ToWindows1252("\xC3\xA4\xE2\x82\xAC\xC5\xB8"), "\xE4\x80\x9F");
    EXPECT_EQ(Utf8ToWindows1252("\xC4\x80\xE5\xAF\x86\xF0\x9F\x98\x80\xC2\x80"), "????");
    EXPECT_THROW(Utf8ToWindows1252("\xFF"), EEncodingError);
}

TEST(Windows1252, RoundTripsAllBytes) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(Utf8ToWindows1252(Windows1252ToUtf8(all)), all);
}

} // namespace
