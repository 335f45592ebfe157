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
        {"bad version", with(4, "\x02"), Kind::BadVersion, "format version 2"},
        {"unknown kind", with(5, "Z"), Kind::BadTag, "found an unknown kind"},
        {"unknown value tag", with(22, "\x07"), Kind::BadTag, "unknown value tag 0x07 (column 1 of row 1)"},
        {"unknown column flags", with(21, "\x09"), Kind::BadTag, "unknown column flags"},
        {"record count too high", with(26, "\x03"), Kind::WrongCount, "trailer counts 3 records but 2"},
        {"no columns", with(8, std::string(1, '\0')), Kind::WrongCount, "column count is 0"},
        {"invalid UTF-8 in a name", with(10, "\xC3\x28", 2), Kind::BadUtf8, "column name is not valid UTF-8"},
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
    EXPECT_THAT(message, HasSubstr("unknown change tag 0x5A"));

    std::string strayFlag = delta;
    strayFlag[modify + 1 + 3 * 3] = '\x08'; // column 4 of 3
    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(strayFlag); }, &message), Kind::WrongCount);
    EXPECT_THAT(message, HasSubstr("name column 4 of 3"));

    EXPECT_EQ(KindOf([&] { Storage::LoadDelta(DocExample); }, &message), Kind::BadTag);
    EXPECT_THAT(message, HasSubstr("expected a delta, found a data set"));
}

TEST(StorageTest, WriterRefusesTextThatIsNotUtf8AndRowsOfTheWrongWidth) {
    std::vector<TFDRow> rows = EdgeRows();
    rows[3][1] = std::string("ok\xFF");
    std::string message;
    EXPECT_EQ(KindOf([&] { Storage::SaveDataSet(SampleMeta(), rows); }, &message), Kind::BadUtf8);
    EXPECT_EQ(message, "The text in column \"Name\" of row 4 is not valid UTF-8");
    EXPECT_THROW(Storage::SaveDataSet(SampleMeta(), {{std::int64_t{1}}}), EArgumentOutOfRangeException);
    TFDDelta delta(SampleMeta());
    EXPECT_THROW(delta.AppendInsert({std::int64_t{1}}), EArgumentOutOfRangeException);
}

