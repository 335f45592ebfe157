// The text helpers, one table per concern: UTF-8 checking, repair and cutting, ASCII case folding,
// trimming, strict Base64.
#include "Text.h"

#include <gtest/gtest.h>

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Every case: the bytes, whether they are valid UTF-8, and the repaired form with "?".
struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string repaired; // "" when the same as bytes
    const char* why;
};

const Utf8Case kUtf8Cases[] = {
    {"", true, "", "empty"},
    {"plain ASCII text longer than eight bytes", true, "", "ASCII"},
    {"plain ASCII\r\n\t", true, "", "control characters are ASCII"},
    {std::string("nul\0inside", 10), true, "", "NUL is ASCII"},
    {"\xC2\x80", true, "", "lowest two-byte form"},
    {"\xDF\xBF", true, "", "highest two-byte form"},
    {"\xE0\xA0\x80", true, "", "lowest three-byte form"},
    {"\xED\x9F\xBF", true, "", "just below the surrogates"},
    {"\xEF\xBF\xBF", true, "", "highest three-byte form"},
    {"\xE2\x82\xAC", true, "", "euro sign, 3 bytes"},
    {"\xF0\x90\x80\x80", true, "", "lowest four-byte form"},
    {"\xF0\x9F\x98\x80", true, "", "emoji, 4 bytes"},
    {"\xF4\x8F\xBF\xBF", true, "", "U+10FFFF"},
    {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9D\x84\x9E", true, "", "mixed"},
    {"\x80", false, "?", "continuation byte alone"},
    {"stray \xBF continuation", false, "stray ? continuation", "stray continuation"},
    {"\xFF", false, "?", "byte never used in UTF-8"},
    {"a\xE4", false, "a?", "Windows-1252 umlaut"},
    {"\xC0\x80", false, "??", "overlong NUL"},
    {"\xC1\xBF", false, "??", "overlong two-byte"},
    {"\xE0\x80\xAF", false, "???", "overlong slash"},
    {"\xE0\x9F\xBF", false, "???", "overlong three-byte"},
    {"\xF0\x8F\xBF\xBF", false, "????", "overlong four-byte"},
    {"\xED\xA0\x80", false, "???", "surrogate U+D800"},
    {"\xF4\x90\x80\x80", false, "????", "above U+10FFFF"},
    {"\xF5\x80\x80\x80", false, "????", "lead byte above F4"},
    {"\xC2", false, "?", "cut off two-byte"},
    {"\xE2\x82", false, "??", "cut off three-byte"},
    {"abcdefgh\xE2\x82", false, "abcdefgh??", "cut off after an ASCII run"},
    {"\xE2\x28\xA1", false, "?(?", "bad second byte"},
};

TEST(TextUtf8, CheckingAndRepairAgreeOnEveryCase) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Text::IsValidUtf8(c.bytes), c.valid);
        EXPECT_EQ(Text::ReplaceInvalidUtf8(c.bytes, "?"), c.valid ? c.bytes : c.repaired);
    }
}

TEST(TextUtf8, RepairTakesAnyReplacement) {
    EXPECT_EQ(Text::ReplaceInvalidUtf8("a\xE2\x82", kFFFD), "a" + kFFFD + kFFFD);
    EXPECT_EQ(Text::ReplaceInvalidUtf8("\xF4\x90\x80\x80", kFFFD).size(), 12u);
}

// Every cut: the text, the limit and its unit, what is kept.
TEST(TextUtf8, CutsOnlyAtCharacterBoundaries) {
    using Text::TUtf8Unit;
    const std::string mixed = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"; // a, u-umlaut, euro, emoji: 1+2+3+4 bytes
    const struct {
        std::string text;
        std::size_t limit;
        TUtf8Unit unit;
        std::string kept;
        const char* why;
    } cases[] = {
        {"", 0, TUtf8Unit::Byte, "", "empty"},
        {"abc", 0, TUtf8Unit::CodePoint, "", "limit 0"},
        {"abc", 3, TUtf8Unit::Byte, "abc", "exactly the limit"},
        {"abcd", 3, TUtf8Unit::Byte, "abc", "ASCII"},
        {mixed, 1, TUtf8Unit::Byte, "a", "bytes: before the two-byte character"},
        {mixed, 2, TUtf8Unit::Byte, "a", "bytes: not inside the two-byte character"},
        {mixed, 3, TUtf8Unit::Byte, "a\xC3\xBC", "bytes: after the two-byte character"},
        {mixed, 5, TUtf8Unit::Byte, "a\xC3\xBC", "bytes: not inside the euro sign"},
        {mixed, 9, TUtf8Unit::Byte, "a\xC3\xBC\xE2\x82\xAC", "bytes: not inside the emoji"},
        {mixed, 10, TUtf8Unit::Byte, mixed, "bytes: all"},
        {"\x80\x80\x80x", 2, TUtf8Unit::Byte, "", "bytes: continuation bytes only before the limit"},
        {mixed, 2, TUtf8Unit::CodePoint, "a\xC3\xBC", "characters: two"},
        {mixed, 3, TUtf8Unit::CodePoint, "a\xC3\xBC\xE2\x82\xAC", "characters: three"},
        {mixed, 4, TUtf8Unit::CodePoint, mixed, "characters: all"},
        {mixed, 3, TUtf8Unit::Utf16, "a\xC3\xBC\xE2\x82\xAC", "UTF-16: a surrogate pair does not fit one unit"},
        {mixed, 4, TUtf8Unit::Utf16, "a\xC3\xBC\xE2\x82\xAC", "UTF-16: nor half of it"},
        {mixed, 5, TUtf8Unit::Utf16, mixed, "UTF-16: the pair counts two"},
        {"\xF0\x9F\x98\x80", 1, TUtf8Unit::Utf16, "", "UTF-16: nothing fits"},
        {"\xF0\x9F\x98\x80", 1, TUtf8Unit::CodePoint, "\xF0\x9F\x98\x80", "the same as one character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(Text::Utf8Prefix(c.text, c.limit, c.unit), c.kept);
    }
    EXPECT_EQ(Text::CodePointCount(mixed), 4u);
    EXPECT_EQ(Text::CodePointCount(""), 0u);
}

TEST(TextCase, FoldsAsciiOnly) {
    const struct {
        std::string_view a, b;
        bool same;
    } cases[] = {
        {"", "", true},           {"License", "LICENSE", true}, {"licensE", "License", true},
        {"Licence", "License", false}, {"Lic", "License", false}, {"\xC3\x84", "\xC3\xA4", false}, // Ä, ä
        {"[", "{", false},        {"@", "`", false},            {"a1_", "A1_", true},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::SameText(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_TRUE(Text::StartsWithText("Basic abc", "BASIC"));
    EXPECT_FALSE(Text::StartsWithText("Bas", "Basic"));
    EXPECT_TRUE(Text::ContainsText("a, DSSession=1", "dssession"));
    EXPECT_TRUE(Text::ContainsText("abc", ""));
    EXPECT_FALSE(Text::ContainsText("ab", "abc"));
}

TEST(TextTrim, TakesBlanksFromBothEndsOnly) {
    const struct {
        std::string_view in, blanks, out;
    } cases[] = {
        {"", Text::kSpaceTab, ""},
        {" \t ", Text::kSpaceTab, ""},
        {"\t a b \t", Text::kSpaceTab, "a b"},
        {"\ra\r", Text::kSpaceTab, "\ra\r"},
        {"\r\v\f a \t\r", Text::kWhiteSpace, "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text::Trim(c.in, c.blanks), c.out) << "[" << c.in << "]";
}

TEST(TextBase64, EncodesAndDecodesTheRfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\x00", 2), "/wA="},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(Text::Base64Encode(plain), encoded);
        EXPECT_EQ(Text::Base64Decode(encoded), plain) << encoded;
    }
}

TEST(TextBase64, DecodingIsStrictButSkipsLineBreaks) {
    EXPECT_EQ(Text::Base64Decode("Zm9v\r\nYmFy\r\n"), "foobar");
    for (const char* bad : {"Zm9", "Zm9v=", "Z===", "Zg=a", "Zm=v", "Zm9v YmFy", "Zm9*", "###"})
        EXPECT_EQ(Text::Base64Decode(bad), std::nullopt) << bad;
    EXPECT_TRUE(Text::IsBase64Char('+'));
    EXPECT_FALSE(Text::IsBase64Char('='));
}

} // namespace
