// How quarnctl shows values and rows: NULL, blobs, numbers and text never look alike, control
// and invisible characters are escaped, wide characters keep the table aligned, and every
// format writes exactly what its description promises.
#include <cmath>
#include <limits>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Error.h"
#include "ErrorOf.h"
#include "Render.h"
#include "Values.h"

namespace Quarnctl {
namespace {

using FireDAC::TBytes;
using FireDAC::TFDValue;

// Takes the bytes as they are, so cases can hold invalid UTF-8. A value with a NUL byte inside
// must come as a std::string of explicit length, because a plain literal would end at that byte.
TFDValue Text(std::string s) { return TFDValue(std::move(s)); }

// Name also becomes the last part of the GoogleTest test name, so it must be unique in the suite
// and hold only letters, digits or underscores.
struct CellCase {
    const char* Name;
    TFDValue Value;
    std::string Shown;
};

// Test names show the case name, not the bytes of the case.
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.Name; }

class CellTextTest : public ::testing::TestWithParam<CellCase> {};

TEST_P(CellTextTest, ShowsTheValueUnambiguously) {
    EXPECT_EQ(CellText(GetParam().Value), GetParam().Shown);
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Values, CellTextTest,
    ::testing::Values(
        CellCase{"Null", TFDValue{}, "NULL"},
        CellCase{"TextNULL", Text("NULL"), "'NULL'"},
        CellCase{"TextLowerNull", Text("null"), "null"},
        CellCase{"EmptyText", Text(""), "''"},
        CellCase{"TextLikeBlob", Text("x'00'"), "'x''00'''"},
        CellCase{"TextInQuotes", Text("'q'"), "'''q'''"},
        CellCase{"LeadingBlank", Text(" lead"), "' lead'"},
        CellCase{"TrailingBlank", Text("trail "), "'trail '"},
        CellCase{"InnerBlank", Text("a b"), "a b"},
        CellCase{"Tab", Text("a\tb"), "a\\tb"},
        CellCase{"LineBreaks", Text("a\r\nb"), "a\\r\\nb"},
        CellCase{"Backslash", Text("a\\tb"), "a\\\\tb"},
        CellCase{"ControlByte", Text(std::string("a\x01" "b\x7f", 4)), "a\\x01b\\x7f"},
        CellCase{"NulByte", Text(std::string("a\0b", 3)), "a\\x00b"},
        CellCase{"Umlaut", Text("Zürich"), "Zürich"},
        CellCase{"NotUtf8", Text("M\xFCnchen"), "M\\xfcnchen"},
        CellCase{"NotUtf8CutShort", Text("ab\xE2\x82"), "ab\\xe2\\x82"},
        CellCase{"LiteralEscapeIsNotABadByte", Text("M\\xfcnchen"), "M\\\\xfcnchen"},
        CellCase{"Cjk", Text("東京"), "東京"},
        CellCase{"NoBreakSpace", Text("a\u00A0b"), "a\\u{00A0}b"},
        CellCase{"ZeroWidthSpace", Text("a\u200Bb"), "a\\u{200B}b"},
        CellCase{"RightToLeftOverride", Text("a\u202Eb"), "a\\u{202E}b"},
        CellCase{"ByteOrderMark", Text("\uFEFFa"), "\\u{FEFF}a"},
        CellCase{"C1Control", Text("a\u0085b"), "a\\u{0085}b"},
        CellCase{"OnlyInvisible", Text("\u200B"), "\\u{200B}"},
        CellCase{"Blob", TFDValue(TBytes{0x00, 0xAB, 0xFF}), "x'00abff'"},
        CellCase{"EmptyBlob", TFDValue(TBytes{}), "x''"},
        CellCase{"Integer", TFDValue(std::int64_t{-42}), "-42"},
        CellCase{"LargestInteger", TFDValue(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
        CellCase{"WholeReal", TFDValue(1.0), "1.0"},
        CellCase{"Real", TFDValue(0.1), "0.1"},
        CellCase{"HugeReal", TFDValue(1e300), "1e+300"},
        CellCase{"NegativeZero", TFDValue(-0.0), "-0.0"},
        CellCase{"Infinity", TFDValue(kInf), "inf"},
        CellCase{"MinusInfinity", TFDValue(-kInf), "-inf"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(DisplayWidth, CountsTerminalColumns) {
    EXPECT_EQ(DisplayWidth("abc"), 3u);
    // Seven bytes but six columns, since ü takes two bytes in UTF-8.
    EXPECT_EQ(DisplayWidth("Zürich"), 6u);
    // Two characters of three bytes each, two columns wide each: the width is 4, neither the 2
    // characters nor the 6 bytes.
    EXPECT_EQ(DisplayWidth("東京"), 4u);
    EXPECT_EQ(DisplayWidth("e\u0301"), 1u); // e and a combining accent
}

TEST(JsonValue, EveryStorageClassReadsBack) {
    // The edge values matter here: the smallest 64-bit integer, the infinities, for which JSON has
    // no number, text with an invalid byte or a NUL, and a blob of no bytes, which must not come
    // back as NULL or empty text.
    const TFDValue values[] = {TFDValue{}, TFDValue(std::int64_t{-7}), TFDValue(std::numeric_limits<std::int64_t>::min()),
                               TFDValue(2.5), TFDValue(kInf), TFDValue(-kInf), Text("Zürich \"q\"\n"),
                               Text("M\xFCnchen"), Text(std::string("\xFF\0", 2)),
                               TFDValue(TBytes{0, 1, 2, 0xFF}), TFDValue(TBytes{})};
    for (const TFDValue& v : values) {
        // Goes through the serialized text and back, not just through the JSON object in memory,
        // so a value that the written form would change is caught.
        const std::string json = boost::json::serialize(ToJson(v));
        EXPECT_TRUE(FireDAC::SameValue(FromJson(boost::json::parse(json), "here"), v)) << json;
    }
    // The bits 11111111 00000000 split into 111111, 110000 and 0000 filled up to 000000, which are
    // 63, 48 and 0, or "/", "w" and "A"; one "=" stands for the third byte that is not there.
    EXPECT_EQ(boost::json::serialize(ToJson(TFDValue(TBytes{0xFF, 0x00}))), R"({"$blob":"/wA="})");
    EXPECT_EQ(boost::json::serialize(ToJson(TFDValue(kInf))), R"({"$real":"inf"})");
    // Text that is not UTF-8 is given by its bytes; any text may be written that way.
    EXPECT_EQ(boost::json::serialize(ToJson(Text("M\xFCnchen"))), R"({"$text":"TfxuY2hlbg=="})");
    EXPECT_TRUE(FireDAC::SameValue(FromJson(boost::json::parse(R"({"$text":"w7w="})"), "here"), Text("ü")));
    // NaN is unequal even to itself, so this asks std::isnan instead of comparing. std::get throws
    // if the value was not stored as a double.
    EXPECT_TRUE(std::isnan(std::get<double>(FromJson(boost::json::parse(R"({"$real":"nan"})"), "here"))));
    // There is no boolean among the values, so JSON true is read as the integer 1 and would be
    // written back as 1.
    EXPECT_TRUE(FireDAC::SameValue(FromJson(true, "here"), TFDValue(std::int64_t{1})));
}

TEST(JsonValue, RefusesWhatIsNoValue) {
    // In order: an array, bad base64, a payload that is not a string, an unknown name for a real,
    // base64 without its padding ("w7" against the accepted "w7w="), two tags in one object, a tag
    // without its dollar sign, and 2^64 - 1, which does not fit a signed 64-bit integer.
    for (const char* json : {"[1]", R"({"$blob":"###"})", R"({"$blob":1})", R"({"$real":"big"})", R"({"$text":"w7"})",
                             R"({"$text":"AA==","$blob":"AA=="})",
                             R"({"blob":"AA=="})", "18446744073709551615"}) {
        // The second argument says where the value stands in the user's input; the error has to
        // repeat it, or nobody could find the bad value in a long change set.
        const auto e = ErrorOf([&] { FromJson(boost::json::parse(json), "License.insert[0].Notes"); });
        ASSERT_TRUE(e) << json << " was accepted";
        EXPECT_EQ(e->Code(), ExitCode::Usage) << json;
        EXPECT_THAT(e->what(), ::testing::HasSubstr("License.insert[0].Notes"));
    }
}

// ---- whole outputs --------------------------------------------------------------------------

class RenderTest : public ::testing::Test {
protected:
    RenderTest() {
        meta_.TableName = "T";
        meta_.Columns = {{"ID", "INTEGER", true, true, true}, {"City", "TEXT", true, false, true},
                         {"Data", "BLOB", true, false, true}};
        // The rows mix hard cases: wide characters, a tab and double quotes inside a text, an
        // empty text beside a NULL, and a real in the column declared INTEGER, so output has to
        // follow the value and not the column type.
        rows_ = {{TFDValue(std::int64_t{7}), Text("東京"), TFDValue(TBytes{0x0A})},
                 {TFDValue(std::int64_t{1234}), Text("a\tb \"c\""), TFDValue{}},
                 {TFDValue(2.5), Text(""), TFDValue{}}};
    }
    // Renders the fixture's present rows_, so a test can replace or clear them before calling
    // this.
    std::string Shown(Format format) const {
        std::ostringstream out;
        Render(out, meta_, rows_, format);
        return out.str();
    }
    FireDAC::TFDTableMeta meta_;
    std::vector<FireDAC::TFDRow> rows_;
};

TEST_F(RenderTest, TableAlignsByTerminalColumnsAndRightAlignsNumbers) {
    // City is 8 columns wide because of a\tb "c", whose tab counts as the two characters of its
    // escape. 東京 fills 4 of them, so 4 blanks of padding and the 2 between columns follow. The
    // last column is not padded, so no line ends in blanks.
    EXPECT_EQ(Shown(Format::Table),
              "ID    City      Data\n"
              "----  --------  -----\n"
              "   7  東京      x'0a'\n"
              "1234  a\\tb \"c\"  NULL\n"
              " 2.5  ''        NULL\n"
              "(3 rows)\n");
}

TEST_F(RenderTest, TsvHasOneLinePerRow) {
    // Cells are escaped as in the table: the tab inside the text becomes a backslash and a t, so
    // it cannot be taken for a column separator.
    EXPECT_EQ(Shown(Format::Tsv),
              "ID\tCity\tData\n"
              "7\t東京\tx'0a'\n"
              "1234\ta\\tb \"c\"\tNULL\n"
              "2.5\t''\tNULL\n");
}

TEST_F(RenderTest, CsvQuotesEveryTextAndLeavesNullEmpty) {
    // The tab stays a raw byte here and inner double quotes are doubled. An empty text is "" while
    // NULL is nothing at all, which is how the last two rows keep them apart.
    EXPECT_EQ(Shown(Format::Csv),
              "ID,City,Data\r\n"
              "7,\"東京\",x'0a'\r\n"
              "1234,\"a\tb \"\"c\"\"\",\r\n"
              "2.5,\"\",\r\n");
}

TEST_F(RenderTest, JsonIsAnArrayOfObjectsKeyedByColumn) {
    const std::string shown = Shown(Format::Json);
    EXPECT_EQ(shown,
              "[\n"
              "{\"ID\":7,\"City\":\"東京\",\"Data\":{\"$blob\":\"Cg==\"}},\n"
              "{\"ID\":1234,\"City\":\"a\\tb \\\"c\\\"\",\"Data\":null},\n"
              "{\"ID\":2.5,\"City\":\"\",\"Data\":null}\n"
              "]\n");
    EXPECT_TRUE(boost::json::parse(shown).is_array());
}

TEST_F(RenderTest, TextThatIsNotUtf8IsShownByItsBytesInEveryFormat) {
    // The first row holds the single byte FC, the second a literal backslash followed by xfc. Each
    // format must keep the two apart.
    rows_ = {{TFDValue(std::int64_t{5}), Text("M\xFCnchen"), TFDValue{}},
             {TFDValue(std::int64_t{6}), Text("M\\xfcnchen"), TFDValue{}}};
    EXPECT_EQ(Shown(Format::Tsv), "ID\tCity\tData\n5\tM\\xfcnchen\tNULL\n6\tM\\\\xfcnchen\tNULL\n");
    EXPECT_EQ(Shown(Format::Table),
              "ID  City         Data\n"
              "--  -----------  ----\n"
              " 5  M\\xfcnchen   NULL\n"
              " 6  M\\\\xfcnchen  NULL\n"
              "(2 rows)\n");
    // CSV has no backslash escapes, so the second text stays as it is in quotes. The first is
    // written as an unquoted CAST of its seven bytes in hex, which no quoted text can equal.
    EXPECT_EQ(Shown(Format::Csv), "ID,City,Data\r\n5,CAST(x'4dfc6e6368656e' AS TEXT),\r\n6,\"M\\xfcnchen\",\r\n");
    const std::string json = Shown(Format::Json);
    EXPECT_EQ(json, "[\n{\"ID\":5,\"City\":{\"$text\":\"TfxuY2hlbg==\"},\"Data\":null},\n"
                    "{\"ID\":6,\"City\":\"M\\\\xfcnchen\",\"Data\":null}\n]\n");
    EXPECT_TRUE(boost::json::parse(json).is_array()); // valid JSON, so valid UTF-8
}

TEST_F(RenderTest, NoRowsStillShowsTheColumns) {
    rows_.clear();
    EXPECT_EQ(Shown(Format::Tsv), "ID\tCity\tData\n");
    EXPECT_EQ(Shown(Format::Json), "[]\n");
    // With no rows the headers alone set the widths: 2, 4 and 4. JSON names columns only inside
    // its row objects, so above it is left with a bare empty array.
    EXPECT_EQ(Shown(Format::Table), "ID  City  Data\n--  ----  ----\n(0 rows)\n");
}

} // namespace
} // namespace Quarnctl
