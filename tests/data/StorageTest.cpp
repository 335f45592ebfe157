// Binary storage of data sets and deltas: round trips of every storage class and edge value,
// and a specific error for every kind of damage.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DataTestSupport.h"
#include "FireDAC.Storage.h"

using namespace FireDAC;
using Kind = EFDStorageException::TKind;
using ::testing::HasSubstr;
using ::testing::Not;
using DataTest::KindOf;

namespace {

double Bits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

TFDTableMeta SampleMeta() {
    TFDTableMeta meta;
    meta.TableName = "Sample";
    meta.Columns = {
        {"ID", "INTEGER", true, true, false},
        {"Name", "TEXT", true, false, false},
        {"Score", "REAL", true, false, true},
        {"Data", "BLOB", true, false, true},
        {"Anything", "", false, false, true},
    };
    return meta;
}

std::vector<TFDRow> EdgeRows() {
    using I = std::int64_t;
    return {
        {I{0}, std::string(), 0.0, TBytes{}, std::monostate{}},
        {std::numeric_limits<I>::min(), std::string("Grüße aus 東京 🎉"), -0.0, TBytes{0, 255, 0},
         I{1}},
        {std::numeric_limits<I>::max(), std::string("a\0b", 3), std::numeric_limits<double>::quiet_NaN(),
         TBytes{0}, std::string("mixed classes in one column")},
        {I{-1}, std::string("x"), std::numeric_limits<double>::infinity(), TBytes(300, 7), 2.5},
        {I{63}, std::string("é"), -std::numeric_limits<double>::infinity(), TBytes{1, 2}, TBytes{}},
        {I{-64}, std::string("\x7f"), Bits(0x7FF0000000000001ULL) /* signalling NaN */, TBytes{9},
         Bits(0xFFF8DEADBEEF0001ULL) /* NaN with payload */},
        {I{64}, std::string(200, 'z'), Bits(1) /* smallest denormal */, TBytes{}, I{-65}},
        {std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}},
    };
}

void ExpectSameMetaAndRows(const TFDMemTable& got, const TFDTableMeta& meta, const std::vector<TFDRow>& rows) {
    EXPECT_EQ(got.Meta, meta);
    EXPECT_TRUE(DataTest::SameRows(got.Rows, rows));
}

TFDDelta SampleDelta(std::size_t columns) {
    TFDTableMeta meta;
    meta.TableName = "Wide";
    for (std::size_t i = 0; i < columns; ++i)
        meta.Columns.push_back({"C" + std::to_string(i), "INTEGER", true, i == 0, i != 0});
    TFDDelta delta(meta);
    auto row = [&](std::int64_t base) {
        TFDRow r;
        for (std::size_t i = 0; i < columns; ++i) r.emplace_back(base + static_cast<std::int64_t>(i));
        return r;
    };
    delta.AppendInsert(row(100));
    TFDRow changed = row(200);
    changed[columns - 1] = std::string("last column changed");
    changed[0] = std::monostate{};
    delta.AppendModify(row(200), changed);
    delta.AppendDelete(row(300));
    delta.AppendModify(row(400), row(400)); // no column changed
    return delta;
}

void ExpectSameDelta(const TFDDelta& got, const TFDDelta& want) {
    EXPECT_EQ(got.Meta, want.Meta);
    ASSERT_EQ(got.Changes.size(), want.Changes.size());
    for (std::size_t i = 0; i < want.Changes.size(); ++i) {
        const TFDChange& g = got.Changes[i];
        const TFDChange& w = want.Changes[i];
        EXPECT_EQ(g.Kind, w.Kind) << i;
        EXPECT_TRUE(DataTest::SameRows({g.Original}, {w.Original})) << i;
        EXPECT_TRUE(DataTest::SameRows({g.Current}, {w.Current})) << i;
        EXPECT_EQ(g.Changed, w.Changed) << i;
    }
}

// The example of docs/wire-format.md.
const std::string DocExample("QDS\x1A\x01" "D" "\x01T" "\x01" "\x03Qty\x07INTEGER\x01" "\x01\x02" "\x00" "\xFF\x02", 27);

TFDTableMeta DocMeta() {
    TFDTableMeta meta;
    meta.TableName = "T";
    meta.Columns = {{"Qty", "INTEGER", true, false, true}};
    return meta;
}

} // namespace

TEST(StorageTest, DataSetRoundTripKeepsEveryStorageClassAndEdgeValue) {
    const auto rows = EdgeRows();
    ExpectSameMetaAndRows(Storage::LoadDataSet(Storage::SaveDataSet(SampleMeta(), rows)), SampleMeta(), rows);
}

TEST(StorageTest, EmptyTableKeepsItsMetadata) {
    ExpectSameMetaAndRows(Storage::LoadDataSet(Storage::SaveDataSet(SampleMeta(), {})), SampleMeta(), {});
}

TEST(StorageTest, LargeValuesAndManyRowsPassTheStagingBuffer) {
    TFDTableMeta meta;
    meta.Columns = {{"B", "BLOB", false, false, true}, {"T", "", false, false, true}};
    std::vector<TFDRow> rows;
    TBytes big(300000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    rows.push_back({big, std::string(100000, 'q')});
    for (int i = 0; i < 20000; ++i) rows.push_back({TBytes{static_cast<std::uint8_t>(i)}, std::to_string(i)});
    ExpectSameMetaAndRows(Storage::LoadDataSet(Storage::SaveDataSet(meta, rows)), meta, rows);
}

TEST(StorageTest, DeltaRoundTripKeepsChangeLog) {
    for (std::size_t columns : {1u, 8u, 9u, 17u}) {
        SCOPED_TRACE(columns);
        const TFDDelta delta = SampleDelta(columns);
        ExpectSameDelta(Storage::LoadDelta(Storage::SaveDelta(delta)), delta);
    }
    // The changed-column flags follow the values, not a copy of them.
    const TFDDelta delta = SampleDelta(9);
    EXPECT_EQ(delta.Changes[1].Changed, std::vector<bool>({true, false, false, false, false, false, false, false, true}));
    EXPECT_EQ(delta.Changes[3].Changed, std::vector<bool>(9, false));
}

TEST(StorageTest, LayoutMatchesTheDocumentedExample) {
    EXPECT_EQ(Storage::SaveDataSet(DocMeta(), {{std::int64_t{1}}, {std::monostate{}}}), DocExample);
    ExpectSameMetaAndRows(Storage::LoadDataSet(DocExample), DocMeta(), {{std::int64_t{1}}, {std::monostate{}}});
}

TEST(StorageTest, EveryTruncationIsRejectedAsTruncated) {
    std::vector<TFDRow> rows = EdgeRows();
    const std::string dataSet = Storage::SaveDataSet(SampleMeta(), rows);
    const std::string delta = Storage::SaveDelta(SampleDelta(9));
    for (std::size_t n = 0; n < dataSet.size(); ++n) {
        std::string message;
        ASSERT_EQ(KindOf([&] { Storage::LoadDataSet(dataSet.substr(0, n)); }, &message), Kind::Truncated) << n;
        ASSERT_THAT(message, HasSubstr("truncated while reading")) << n;
    }
    for (std::size_t n = 0; n < delta.size(); ++n)
        ASSERT_EQ(KindOf([&] { Storage::LoadDelta(delta.substr(0, n)); }), Kind::Truncated) << n;
}

TEST(StorageTest, EachKindOfDamageHasItsOwnError) {
    struct Case {
        const char* name;
        std::function<std::string()> bytes;
        Kind kind;
        const char* text;
    };
    auto with = [](std::size_t at, std::string replacement, std::size_t length = 1) {
        return [=] { return std::string(DocExample).replace(at, length, replacement); };
    };
    // Offsets in DocExample: 4 version, 5 kind, 6-7 table name, 8 column count, 9-12 "Qty",
    // 13-20 "INTEGER", 21 flags, 22-23 row 1, 24 row 2, 25 end tag, 26 count.
    const Case cases[] = {
        {"bad magic", with(0, "X"), Kind::BadMagic, "bad magic"},
        {"short bad magic", [] { return std::string("QX"); }, Kind::BadMagic, "bad magic"},
        {"bad version", with(4, "\x03"), Kind::BadVersion, "format version 3 is not supported (expected 1 to 2)"},
        {"version 0", with(4, std::string(1, '\0')), Kind::BadVersion, "format version 0"},
        {"text bytes in version 1", with(22, "\x05"), Kind::BadTag, "unknown value tag 0x05 (column 1 of row 1)"},
        {"unknown kind", with(5, "Z"), Kind::BadTag, "found an unknown kind"},
        {"unknown value tag", with(22, "\x07"), Kind::BadTag, "unknown value tag 0x07 (column 1 of row 1)"},
        {"unknown column flags", with(21, "\x09"), Kind::BadTag, "unknown flags 0x09 of column 1 \"Qty\""},
        {"record count too high", with(26, "\x03"), Kind::WrongCount, "trailer counts 3 records but 2"},
        {"no columns", with(8, std::string(1, '\0')), Kind::WrongCount, "column count is 0"},
        {"invalid UTF-8 in a name", with(10, "\xC3\x28", 2), Kind::BadUtf8, "the name of column 1 is not valid UTF-8"},
        {"invalid UTF-8 in a type", with(14, "\xFF"), Kind::BadUtf8,
         "the declared type of column 1 \"Qty\" is not valid UTF-8"},
        {"invalid UTF-8 in a name, version 2", [] { return std::string(DocExample).replace(4, 1, "\x02").replace(10, 1, "\xFC"); },
         Kind::BadUtf8, "the name of column 1 is not valid UTF-8"},
        {"overlong UTF-8", with(10, "\xC0\xAF", 2), Kind::BadUtf8, "not valid UTF-8"},
        {"UTF-16 surrogate", with(10, "\xED\xA0\x80", 3), Kind::BadUtf8, "not valid UTF-8"},
        {"above U+10FFFF", with(10, "\xF4\x90\x80", 3), Kind::BadUtf8, "not valid UTF-8"},
        {"trailing bytes", [] { return DocExample + "!"; }, Kind::TrailingBytes, "1 bytes after the end"},
        {"non-minimal varint", with(26, std::string("\x82\x00", 2)), Kind::BadVarint, "non-minimal"},
        {"varint beyond 64 bits", with(23, std::string(9, '\xFF') + "\x02"), Kind::BadVarint, "64 bits"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(KindOf([&] { Storage::LoadDataSet(c.bytes()); }, &message), c.kind) << c.name;
        EXPECT_THAT(message, HasSubstr(c.text)) << c.name;
        EXPECT_THAT(message, HasSubstr("Damaged data set storage at byte")) << c.name;
    }
}

TEST(StorageTest, DeltaDamageIsReported) {
    const std::string delta = Storage::SaveDelta(SampleDelta(3));
    // Change 2 is a modification: tag 'U', three original values (1 + 2 bytes each), flags byte.
    const std::size_t modify = delta.find('U', delta.find("C2") + 2 + 9);
    ASSERT_NE(modify, std::string::npos);
    std::string message;

    std::string unknownChange = delta;
    unknownChange[modify] = 'Z';
    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(unknownChange); }, &message), Kind::BadTag);
    // The change tag and the flags belong to no one column: the message names the change alone.
    EXPECT_THAT(message, HasSubstr("unknown change tag 0x5A (change 2)"));
    EXPECT_THAT(message, Not(HasSubstr("column")));

    std::string strayFlag = delta;
    strayFlag[modify + 1 + 3 * 3] = '\x08'; // column 4 of 3
    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(strayFlag); }, &message), Kind::WrongCount);
    EXPECT_THAT(message, HasSubstr("the changed-column flags name column 4 of 3 (counted from 1) (change 2)"));

    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(DocExample); }, &message), Kind::BadTag);
    EXPECT_THAT(message, HasSubstr("expected a delta, found a data set"));
}

TEST(StorageTest, WriterRefusesMetadataThatIsNotUtf8AndRowsOfTheWrongWidth) {
    std::string message;
    TFDTableMeta meta = SampleMeta();
    meta.Columns[1].Name = "Na\xFFme";
    EXPECT_EQ(KindOf([&] { Storage::SaveDataSet(meta, {}); }, &message), Kind::BadUtf8);
    EXPECT_EQ(message, "The name of column 2 is not valid UTF-8");
    meta = SampleMeta();
    meta.Columns[2].DeclaredType = "RE\xE9L";
    EXPECT_EQ(KindOf([&] { Storage::SaveDelta(TFDDelta(meta)); }, &message), Kind::BadUtf8);
    EXPECT_EQ(message, "The declared type of column 3 \"Score\" is not valid UTF-8");
    EXPECT_THROW(Storage::SaveDataSet(SampleMeta(), {{std::int64_t{1}}}), EArgumentOutOfRangeException);
    TFDDelta delta(SampleMeta());
    EXPECT_THROW(delta.AppendInsert({std::int64_t{1}}), EArgumentOutOfRangeException);
}

// Version 2: text that is not UTF-8 travels byte for byte as TEXT-BYTES; an insert may give only
// some columns. Storages that need neither stay version 1 (see the documented example above).
namespace {

const std::string Munich1252("M\xFCnchen", 7); // Windows-1252 "München"

// The second example of docs/wire-format.md.
const std::string DocExample2("QDS\x1A\x02" "D" "\x00" "\x01" "\x04" "City" "\x04" "TEXT" "\x01"
                              "\x05\x07" "M\xFCnchen" "\x03\x02" "\xC3\xBC" "\xFF\x02", 34);

// The third example of docs/wire-format.md: a delta of table T (Qty INTEGER, Note TEXT) with
// one insert that gives only Note.
const std::string DocExample3("QDS\x1A\x02" "C" "\x01T" "\x02" "\x03Qty\x07INTEGER\x01" "\x04Note\x04TEXT\x01"
                              "i" "\x02" "\x03\x02hi" "\xFF\x01", 41);

TFDTableMeta CityMeta() {
    TFDTableMeta meta;
    meta.Columns = {{"City", "TEXT", true, false, true}};
    return meta;
}

} // namespace

// Loading from an owned buffer takes its room for the largest text of 1 MiB or more and gives
// exactly what loading a copy gives, wherever the large texts are (several, in inserts, in the
// changed and unchanged columns of modifies, not UTF-8), and the same errors.
TEST(StorageTest, DeltaLoadedFromItsOwnBufferIsTheSame) {
    TFDTableMeta meta;
    meta.TableName = "Big";
    meta.Columns = {{"ID", "INTEGER", true, true, false}, {"A", "TEXT", true, false, true}, {"B", "", true, false, true}};
    const std::size_t mib = std::size_t{1} << 20;
    const std::string large(mib, 'a'), larger(mib + 5, 'b'), small = "small";
    std::string notUtf8(2 * mib, 'c');
    notUtf8[7] = '\xFF';
    using I = std::int64_t;
    struct Case {
        const char* name;
        std::function<void(TFDDelta&)> fill;
    };
    const Case cases[] = {
        {"one large insert", [&](TFDDelta& d) { d.AppendInsert({I{1}, large, small}); }},
        {"two large, the larger second", [&](TFDDelta& d) { d.AppendInsert({I{1}, large, larger}); }},
        {"two large, the larger first", [&](TFDDelta& d) { d.AppendInsert({I{1}, larger, large}); }},
        {"large original of a modify", [&](TFDDelta& d) { d.AppendModify({I{1}, larger, small}, {I{1}, larger, large}); }},
        {"large not UTF-8 and a blob",
         [&](TFDDelta& d) {
             d.AppendInsert({I{1}, notUtf8, TBytes(3 * mib, 1)});
             d.AppendDelete({I{2}, larger, small});
         }},
        {"nothing large", [&](TFDDelta& d) { d.AppendInsert({I{1}, small, small}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFDDelta delta(meta);
        c.fill(delta);
        const std::string saved = Storage::SaveDelta(delta);
        ExpectSameDelta(Storage::LoadDelta(std::string(saved)), delta);
        std::string damaged = saved.substr(0, saved.size() - 1);
        EXPECT_EQ(KindOf([&] { Storage::LoadDelta(std::move(damaged)); }), Kind::Truncated);
    }
}

TEST(StorageTest, TextThatIsNotUtf8IsKeptByteForByteInVersion2) {
    const std::vector<TFDRow> rows = {{Munich1252}, {std::string("\xC3\xBC")}};
    const std::string bytes = Storage::SaveDataSet(CityMeta(), rows);
    EXPECT_EQ(bytes, DocExample2);
    ExpectSameMetaAndRows(Storage::LoadDataSet(DocExample2), CityMeta(), rows);

    // Every kind of ill-formed text, in a data set and in every place of a delta.
    const std::string bad[] = {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "ok\xE2\x82", std::string("\xFF\0", 2)};
    for (const std::string& text : bad) {
        SCOPED_TRACE(testing::PrintToString(text));
        ExpectSameMetaAndRows(Storage::LoadDataSet(Storage::SaveDataSet(CityMeta(), {{text}})), CityMeta(), {{text}});
        TFDDelta delta(CityMeta());
        delta.AppendInsert({text});
        delta.AppendModify({text}, {text + "x"});
        delta.AppendDelete({text});
        const std::string saved = Storage::SaveDelta(delta);
        EXPECT_EQ(saved[4], '\x02');
        ExpectSameDelta(Storage::LoadDelta(saved), delta);
    }
}

TEST(StorageTest, VersionTwoIsWrittenOnlyWhenNeededEvenAfterTheHeaderHasLeft) {
    // Far more than the staging buffer before the first value that needs version 2: the writer
    // is run again from the start, and the result is the same as when it is found early.
    std::vector<TFDRow> rows;
    for (int i = 0; i < 30000; ++i) rows.push_back({std::string("row ") + std::to_string(i)});
    EXPECT_EQ(Storage::SaveDataSet(CityMeta(), rows)[4], '\x01');
    rows.push_back({Munich1252});
    const std::string late = Storage::SaveDataSet(CityMeta(), rows);
    EXPECT_EQ(late[4], '\x02');
    ExpectSameMetaAndRows(Storage::LoadDataSet(late), CityMeta(), rows);

    // A writer on its own reports the need once its header has gone.
    Storage::TStringSink sink;
    Storage::TWriter writer(sink);
    writer.BeginDataSet(CityMeta());
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) writer.Row(rows[i]);
    EXPECT_THROW(writer.Row(rows.back()), Storage::ENeedsVersion2);

    // While the header is still staged, the writer just raises its version.
    Storage::TStringSink early;
    Storage::TWriter small(early);
    small.BeginDataSet(CityMeta());
    small.Row({Munich1252});
    small.Finish();
    EXPECT_EQ(small.Version(), Storage::FormatVersion2);
    EXPECT_EQ(early.Bytes[4], '\x02');
}

TEST(StorageTest, InsertGivingSomeColumnsUsesVersion2) {
    TFDTableMeta meta;
    meta.TableName = "T";
    meta.Columns = {{"Qty", "INTEGER", true, false, true}, {"Note", "TEXT", true, false, true}};
    TFDDelta delta(meta);
    delta.AppendInsert({std::monostate{}, std::string("hi")}, {false, true});
    EXPECT_EQ(Storage::SaveDelta(delta), DocExample3);
    ExpectSameDelta(Storage::LoadDelta(DocExample3), delta);

    // Giving every column is a plain version-1 insert; giving none is kept as such.
    TFDDelta all(meta);
    all.AppendInsert({std::int64_t{1}, std::string("a")}, {true, true});
    const std::string allBytes = Storage::SaveDelta(all);
    EXPECT_EQ(allBytes[4], '\x01');
    EXPECT_TRUE(Storage::LoadDelta(allBytes).Changes[0].Changed.empty());
    TFDDelta none(meta);
    none.AppendInsert({std::monostate{}, std::monostate{}}, {false, false});
    ExpectSameDelta(Storage::LoadDelta(Storage::SaveDelta(none)), none);

    // The partial insert does not exist in version 1, and its flags name existing columns.
    std::string message;
    std::string v1 = DocExample3;
    v1[4] = '\x01';
    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(v1); }, &message), Kind::BadTag);
    EXPECT_THAT(message, HasSubstr("unknown change tag 0x69"));
    std::string stray = DocExample3;
    stray[stray.find('i') + 1] = '\x04';
    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(stray); }, &message), Kind::WrongCount);
    EXPECT_THAT(message, HasSubstr("the given-column flags name column 3 of 2 (counted from 1) (change 1)"));
    EXPECT_THROW(none.AppendInsert({std::monostate{}, std::monostate{}}, {true}), EArgumentOutOfRangeException);
}

TEST(StorageTest, EveryContentHasOneEncodingInVersion2Too) {
    // What version 1 can hold is refused as version 2; text-bytes never hold UTF-8; an
    // insert-some gives fewer than every column.
    std::string message;
    std::string v2 = DocExample;
    v2[4] = '\x02';
    EXPECT_EQ(KindOf([&] { Storage::LoadDataSet(v2); }, &message), Kind::BadVersion);
    EXPECT_THAT(message, HasSubstr("at byte 4: a version 2 storage that uses nothing of version 2"));
    // Errors come in the order of the bytes, the version check last: with a wrong record count
    // too, the count is reported.
    std::string v2Count = v2;
    v2Count.back() = '\x03';
    EXPECT_EQ(KindOf([&] { Storage::LoadDataSet(v2Count); }, &message), Kind::WrongCount);

    std::string utf8 = DocExample2;
    utf8.replace(utf8.find("\x03\x02\xC3\xBC"), 1, "\x05");
    EXPECT_EQ(KindOf([&] { Storage::LoadDataSet(utf8); }, &message), Kind::BadTag);
    EXPECT_THAT(message, HasSubstr("at byte 28: a text-bytes value holds UTF-8 text (stored with tag 0x03) (column 1 of row 2)"));

    std::string every = DocExample3;
    every[every.find('i') + 1] = '\x03';
    every.insert(every.find('i') + 2, "\x01\x02"); // Qty: INTEGER 1
    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(every); }, &message), Kind::BadTag);
    EXPECT_THAT(message, HasSubstr("gives every column"));
}
