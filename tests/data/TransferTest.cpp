// Transfer text: Base64 lines with CR LF, zlib layer read by plain zlib, damaged texts refused,
// and JSON data-set lists and change sets in both directions.
#include <chrono>
#include <random>
#include <thread>
#include <typeinfo>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "DataTestSupport.h"
#include "FireDAC.JSON.h"
#include "FireDAC.Transfer.h"

using namespace FireDAC;
using Kind = EFDStorageException::TKind;
using ::testing::HasSubstr;
using DataTest::KindOf;

namespace {

std::string RandomBytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

// Plain Base64 without line breaks, as a second opinion.
std::string PlainBase64(const std::string& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string WithoutBreaks(std::string text) {
    std::erase(text, '\r');
    std::erase(text, '\n');
    return text;
}

// Checks the line layout: full 76-character lines each ended by CR LF, a shorter last line
// without one.
void ExpectLineLayout(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            EXPECT_LT(text.size() - at, 76u) << "last line";
            EXPECT_EQ(text.find_first_of("\r\n", at), std::string::npos);
            return;
        }
        ASSERT_EQ(end - at, 76u) << "line at " << at;
        at = end + 2;
    }
}

TFDDelta SmallDelta(const std::string& table) {
    TFDTableMeta meta;
    meta.TableName = table;
    meta.Columns = {{"ID", "INTEGER", true, true, false}, {"Name", "TEXT", true, false, true}};
    TFDDelta delta(meta);
    delta.AppendInsert({std::int64_t{1}, std::string("eins")});
    delta.AppendModify({std::int64_t{2}, std::string("zwei")}, {std::int64_t{2}, std::string("deux")});
    delta.AppendDelete({std::int64_t{3}, std::monostate{}});
    return delta;
}

} // namespace

TEST(TransferTest, Base64LinesBreakAfterEveryFullLine) {
    const std::size_t chunk = 57 * 1150; // compressed data is kept in chunks of this size
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{54},
                          std::size_t{55}, std::size_t{56}, std::size_t{57}, std::size_t{58}, std::size_t{113},
                          std::size_t{114}, std::size_t{115}, chunk - 1, chunk, chunk + 1, 2 * chunk + 5}) {
        SCOPED_TRACE(n);
        const std::string bytes = RandomBytes(n);
        const std::string text = Transfer::EncodeBase64Lines(bytes);
        EXPECT_EQ(text.size(), Transfer::Base64LinesLength(n));
        ExpectLineLayout(text);
        // The last line ends with CR LF exactly when it is full: 76 characters, padding included
        // (n = 55, 56 or 57 modulo 57).
        const bool lastLineFull = n > 0 && (n % 57 == 0 || n % 57 >= 55);
        EXPECT_EQ(lastLineFull, text.size() >= 2 && text.substr(text.size() - 2) == "\r\n");
        EXPECT_EQ(WithoutBreaks(text), PlainBase64(bytes));
        EXPECT_EQ(Transfer::DecodeBase64(text), bytes);
    }
}

TEST(TransferTest, StreamedTextIsAZlibStreamThatPlainZlibReads) {
    // Incompressible input so the compressed stream spans several chunks.
    for (std::size_t n : {std::size_t{0}, std::size_t{100}, std::size_t{250000}}) {
        SCOPED_TRACE(n);
        const std::string storage = RandomBytes(n, 11);
        const std::string text = Transfer::EncodeStorage(storage);
        ExpectLineLayout(text);

        const std::string stream = Transfer::DecodeBase64(text);
        ASSERT_GE(stream.size(), 2u);
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78); // deflate, 32 KiB window
        EXPECT_EQ((static_cast<unsigned char>(stream[0]) * 256 + static_cast<unsigned char>(stream[1])) % 31, 0);
        EXPECT_EQ(static_cast<unsigned char>(stream[1]) & 0xC0, 0x80) << "default compression level";

        uLongf length = static_cast<uLongf>(n + 1);
        std::string plain(length, '\0');
        ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                             reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size())),
                  Z_OK);
        plain.resize(length);
        EXPECT_EQ(plain, storage);
        EXPECT_EQ(Transfer::DecodeStorage(text, n + 1), storage);
    }
}

// Licence-like bytes: runs of words with random digits, compressible as a table is.
std::string TableLikeBytes(std::size_t n, unsigned seed) {
    static const char* const words[] = {"Licence", "Berlin", "GmbH", "Seats", "2024-05-01", "{A1B2-"};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += words[rng() % 6];
        s += static_cast<char>('0' + rng() % 10);
        s += static_cast<char>(rng());
    }
    s.resize(n);
    return s;
}

// What plain zlib inflates a stream to (at most limit bytes).
std::string PlainInflate(const std::string& stream, std::size_t limit) {
    uLongf length = static_cast<uLongf>(limit + 1);
    std::string plain(length, '\0');
    const int rc = uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                              reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
    EXPECT_EQ(rc, Z_OK);
    plain.resize(length);
    return plain;
}

TEST(TransferTest, LargeDataDeflatedInChunksIsOneZlibStream) {
    // Around the size from which chunks are deflated on other cores, and around the chunk
    // boundaries after it; written whole and in small pieces, as the storage writer does; and
    // data that does not compress at all (a chunk's output is then larger than its input).
    using Transfer::ChunkBytes;
    using Transfer::ParallelFrom;
    const std::size_t sizes[] = {0, 1, ParallelFrom - 1, ParallelFrom, ParallelFrom + 1,
                                 ParallelFrom + ChunkBytes - 1, ParallelFrom + ChunkBytes,
                                 ParallelFrom + ChunkBytes + 1, ParallelFrom + 2 * ChunkBytes + 17};
    struct Run {
        std::size_t n;
        std::size_t piece; // 0: all at once
        bool random;
    };
    std::vector<Run> runs;
    for (std::size_t n : sizes)
        for (std::size_t piece : {std::size_t{0}, std::size_t{1000}}) runs.push_back({n, piece, false});
    runs.push_back({ParallelFrom + 2 * ChunkBytes + 3, 4096, true});
    for (const Run& run : runs) {
        const std::size_t n = run.n, piece = run.piece;
        SCOPED_TRACE(testing::Message() << n << (run.random ? " random" : "") << " bytes written "
                                        << (piece ? piece : n) << " at a time");
        const std::string storage = run.random ? RandomBytes(n) : TableLikeBytes(n, static_cast<unsigned>(n));
        Transfer::TDeflateSink sink;
        const auto* p = reinterpret_cast<const std::uint8_t*>(storage.data());
        for (std::size_t at = 0; at < n;) {
            const std::size_t k = piece ? std::min(piece, n - at) : n;
            sink.Write(p + at, k);
            at += k;
        }
        sink.Finish();
        const std::string stream = sink.Bytes();
        ASSERT_GE(stream.size(), 6u);
        EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);
        EXPECT_EQ((static_cast<unsigned char>(stream[0]) * 256 + static_cast<unsigned char>(stream[1])) % 31, 0);
        // The levels docs/wire-format.md names: the default below ParallelFrom, the fastest above.
        if (n < ParallelFrom) EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x9C) << "default level";
        if (n > ParallelFrom) EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x01) << "fastest level";
        EXPECT_EQ(PlainInflate(stream, n), storage);
        const boost::json::string text = sink.ToBase64Lines();
        EXPECT_EQ(Transfer::DecodeStorage(std::string_view(text.data(), text.size()), n + 1), storage);
        if (n >= ParallelFrom && !run.random) { // still compressed: the chunks do not cost much size
            EXPECT_LT(stream.size(), n / 2);
        }
    }
}

TEST(TransferTest, SeveralLargeStreamsAtOnceEachInflateToTheirOwnBytes) {
    const std::size_t n = Transfer::ParallelFrom + 2 * Transfer::ChunkBytes + 5;
    std::vector<std::string> streams(4);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < streams.size(); ++i)
        threads.emplace_back([&, i] {
            const std::string storage = TableLikeBytes(n, 100 + i);
            Transfer::TDeflateSink sink;
            for (std::size_t at = 0; at < n; at += 4096)
                sink.Write(reinterpret_cast<const std::uint8_t*>(storage.data()) + at, std::min<std::size_t>(4096, n - at));
            sink.Finish();
            streams[i] = sink.Bytes();
        });
    for (std::thread& t : threads) t.join();
    for (unsigned i = 0; i < streams.size(); ++i) EXPECT_EQ(PlainInflate(streams[i], n), TableLikeBytes(n, 100 + i));
}

TEST(TransferTest, LargeSinkDroppedBeforeFinishEndsItsWorkers) {
    Transfer::TDeflateSink sink;
    const std::string storage = TableLikeBytes(Transfer::ParallelFrom + Transfer::ChunkBytes, 3);
    sink.Write(reinterpret_cast<const std::uint8_t*>(storage.data()), storage.size());
    // The destructor joins the workers (a leak or a crash here fails the test run).
}

TEST(TransferTest, DecodingAcceptsTextWithOrWithoutLineBreaks) {
    const std::string storage = RandomBytes(1000);
    const std::string text = Transfer::EncodeStorage(storage);
    ASSERT_NE(text.find("\r\n"), std::string::npos);
    EXPECT_EQ(Transfer::DecodeStorage(WithoutBreaks(text), 1 << 20), storage);
    std::string lfOnly = text;
    std::erase(lfOnly, '\r');
    EXPECT_EQ(Transfer::DecodeStorage(lfOnly, 1 << 20), storage);
}

TEST(TransferTest, DamagedTextsAreRefused) {
    const std::string storage = std::string(5000, 'a') + RandomBytes(200);
    const std::string text = WithoutBreaks(Transfer::EncodeStorage(storage));
    const std::string stream = Transfer::Deflate(storage);

    struct Case {
        const char* name;
        std::function<void()> work;
        Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"character outside the alphabet", [&] { Transfer::DecodeStorage("QUJD*EFG", 100); }, Kind::BadBase64,
         "character 0x2A at offset 4"},
        {"padding inside", [&] { Transfer::DecodeStorage("QU==QUJD", 100); }, Kind::BadBase64, "'='"},
        {"text after the padding", [&] { Transfer::DecodeStorage("QUJDQU=A", 100); }, Kind::BadBase64, "'='"},
        {"not whole groups", [&] { Transfer::DecodeStorage(text.substr(0, text.size() - 1), 1 << 20); },
         Kind::Truncated, "not a multiple of 4"},
        {"stream cut short", [&] { Transfer::Inflate(stream.substr(0, stream.size() - 5), 1 << 20); },
         Kind::Truncated, "zlib stream is truncated"},
        {"bytes after the stream", [&] { Transfer::Inflate(stream + "xy", 1 << 20); }, Kind::TrailingBytes,
         "2 bytes after the end of the zlib stream"},
        {"damaged stream", [&] { Transfer::Inflate("\x78\x9C\xFF\xFF\xFF\xFF", 1 << 20); }, Kind::BadCompression,
         "bad zlib stream"},
        {"not zlib at all", [&] { Transfer::Inflate("hello", 1 << 20); }, Kind::BadCompression, "bad zlib stream"},
        {"more than the limit", [&] { Transfer::Inflate(stream, storage.size() - 1); }, Kind::TooLarge,
         "exceeds"},
    };
    for (const Case& c : cases) {
        std::string message;
        EXPECT_EQ(KindOf(c.work, &message), c.kind) << c.name;
        EXPECT_THAT(message, HasSubstr(c.message)) << c.name;
    }
    EXPECT_EQ(Transfer::Inflate(stream, storage.size()), storage) << "exactly the limit";
}

TEST(TransferTest, ChangeSetRoundTripKeepsNamesAndOrder) {
    TFDJSONDeltas deltas;
    deltas.Add("License", SmallDelta("License"));
    deltas.Add("LicenseStat", SmallDelta("LicenseStat"));
    deltas.Add("Company", TFDDelta(SmallDelta("Company").Meta));

    const boost::json::object json = DeltasToJSON(deltas);
    std::vector<std::string> names;
    for (const auto& member : json) names.emplace_back(member.key());
    EXPECT_EQ(names, std::vector<std::string>({"License", "LicenseStat", "Company"}));
    ExpectLineLayout(std::string(json.at("License").as_string()));

    // Through JSON text, as the RPC layer carries it.
    const TFDJSONDeltas back = DeltasFromJSON(boost::json::parse(boost::json::serialize(json)));
    ASSERT_EQ(back.Count(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].Name, deltas[i].Name);
        EXPECT_EQ(back[i].Delta.Meta, deltas[i].Delta.Meta);
        ASSERT_EQ(back[i].Delta.Changes.size(), deltas[i].Delta.Changes.size());
        for (std::size_t k = 0; k < back[i].Delta.Changes.size(); ++k) {
            EXPECT_EQ(back[i].Delta.Changes[k].Kind, deltas[i].Delta.Changes[k].Kind);
            EXPECT_EQ(back[i].Delta.Changes[k].Current, deltas[i].Delta.Changes[k].Current);
            EXPECT_EQ(back[i].Delta.Changes[k].Original, deltas[i].Delta.Changes[k].Original);
            EXPECT_EQ(back[i].Delta.Changes[k].Changed, deltas[i].Delta.Changes[k].Changed);
        }
    }
    EXPECT_EQ(back.Find("licensestat"), &back[1].Delta);
    EXPECT_EQ(back.Find("LICENSE"), &back[0].Delta);
    EXPECT_EQ(back.Find("Products"), nullptr);
}

TEST(TransferTest, DamagedChangeSetsNameTheMember) {
    std::string message;
    EXPECT_EQ(KindOf([] { DeltasFromJSON(boost::json::array{}); }, &message), Kind::BadJson);
    EXPECT_THAT(message, HasSubstr("must be a JSON object"));

    EXPECT_EQ(KindOf([] { DeltasFromJSON(boost::json::object{{"License", 5}}); }, &message), Kind::BadJson);
    EXPECT_EQ(message, "Delta \"License\": the value is not a text");

    TFDJSONDeltas deltas;
    deltas.Add("LicenseStat", SmallDelta("LicenseStat"));
    boost::json::object json = DeltasToJSON(deltas);
    std::string text(json.at("LicenseStat").as_string());
    text.resize(text.size() - 8);
    json["LicenseStat"] = text;
    EXPECT_EQ(KindOf([&] { DeltasFromJSON(json); }, &message), Kind::Truncated);
    EXPECT_THAT(message, HasSubstr("Delta \"LicenseStat\": Damaged transfer text"));

    // A data set where a delta belongs.
    TFDMemTable table;
    table.Meta = SmallDelta("X").Meta;
    TFDJSONDataSets list;
    TFDJSONDataSetsWriter::ListAdd(list, "License", table);
    EXPECT_EQ(KindOf([&] { DeltasFromJSON(DataSetsToJSON(list)); }, &message), Kind::BadTag);
    EXPECT_THAT(message, HasSubstr("Delta \"License\": Damaged delta storage at byte 5: expected a delta"));
}

// A delta member whose one inserted text is n bytes of 'x', highly compressible.
std::string BigTextMember(std::size_t n) {
    TFDDelta delta(SmallDelta("T").Meta);
    delta.AppendInsert({std::int64_t{1}, std::string(n, 'x')});
    TFDJSONDeltas deltas;
    deltas.Add("T", std::move(delta));
    return std::string(DeltasToJSON(deltas).at("T").as_string());
}

// A zlib stream of n zero bytes (fastest level, to keep the test quick), as Base64 text.
std::string ZerosMember(std::size_t n) {
    z_stream z{};
    deflateInit(&z, Z_BEST_SPEED);
    std::vector<unsigned char> block(1 << 20, 0);
    std::string stream;
    std::vector<unsigned char> out(1 << 16);
    for (std::size_t left = n;;) {
        const std::size_t k = std::min(left, block.size());
        left -= k;
        z.next_in = block.data();
        z.avail_in = static_cast<uInt>(k);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = deflate(&z, flush);
            stream.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
        if (rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return Transfer::EncodeBase64Lines(stream);
}

TEST(ChangeSetLimitTest, ChangeSetInflatingPastTheCallLimitIsRefusedBeforeAnythingIsKept) {
    std::string message;
    // One member inflating past 256 MiB (a few hundred KiB on the wire).
    const boost::json::object bomb{{"License", ZerosMember(MaxChangeSetBytes + 1)}};
    EXPECT_EQ(KindOf([&] { DeltasFromJSON(bomb); }, &message), Kind::TooLarge);
    EXPECT_THAT(message, HasSubstr("Delta \"License\": the change set inflates to more than 268435456 bytes (256 MiB)"));
    EXPECT_EQ(InflateBudgetInUse(), 0u);

    // Members each under the limit, together over it.
    const std::string member = BigTextMember(600);
    const std::size_t size = Transfer::DecodeStorage(member, 1 << 20).size();
    const boost::json::object pair{{"License", member}, {"LicenseStat", member}};
    EXPECT_EQ(DeltasFromJSON(pair, 2 * size).Count(), 2u) << "exactly the limit";
    EXPECT_EQ(KindOf([&] { DeltasFromJSON(pair, 2 * size - 1); }, &message), Kind::TooLarge);
    EXPECT_THAT(message, HasSubstr("Delta \"LicenseStat\": the change set inflates to more than"));
    EXPECT_EQ(InflateBudgetInUse(), 0u);
}

class InflateBudgetTest : public ::testing::Test {
protected:
    void TearDown() override { SetInflateBudget(DefaultInflateBudgetBytes, DefaultInflateBudgetWait); }
};

TEST_F(InflateBudgetTest, DecodedChangeSetsHoldTheirShareUntilTheyEnd) {
    const boost::json::object json{{"T", BigTextMember(1000)}};
    std::size_t size;
    {
        const TFDJSONDeltas one = DeltasFromJSON(json);
        size = one.Lease.Bytes();
        EXPECT_GT(size, 1000u);
        EXPECT_EQ(InflateBudgetInUse(), size);
    }
    EXPECT_EQ(InflateBudgetInUse(), 0u);

    SetInflateBudget(size + size / 2, std::chrono::milliseconds(50));
    TFDJSONDeltas held = DeltasFromJSON(json);
    const auto start = std::chrono::steady_clock::now();
    try {
        DeltasFromJSON(json);
        ADD_FAILURE() << "no error";
    } catch (const EFDException& e) {
        EXPECT_THAT(e.what(), HasSubstr("taken by others being applied now; try again shortly"));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50)) << "waited first";

    // A call that waits gets its share as soon as the holder ends.
    SetInflateBudget(size + size / 2, std::chrono::seconds(30));
    std::thread release([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = TFDJSONDeltas();
    });
    EXPECT_EQ(DeltasFromJSON(json).Count(), 1u);
    release.join();

    SetInflateBudget(size - 1);
    try {
        DeltasFromJSON(json);
        ADD_FAILURE() << "no error";
    } catch (const EFDException& e) {
        EXPECT_THAT(e.what(), HasSubstr("more than the " + std::to_string(size - 1) + " bytes set aside"));
    }
    EXPECT_EQ(InflateBudgetInUse(), 0u);
}

TEST(TransferTest, DataSetListRoundTripAndListRules) {
    TFDMemTable first("First");
    first.Meta = SmallDelta("A").Meta;
    first.Rows = {{std::int64_t{1}, std::string("x")}, {std::int64_t{2}, std::monostate{}}};
    TFDMemTable second("Second");
    second.Meta = first.Meta;

    TFDJSONDataSets list;
    TFDJSONDataSetsWriter::ListAdd(list, first);
    TFDJSONDataSetsWriter::ListAdd(list, "Renamed", second);
    try {
        TFDJSONDataSetsWriter::ListAdd(list, "First", second);
        ADD_FAILURE() << "a name already in the list was added";
    } catch (const EFDException& e) {
        EXPECT_EQ(typeid(e), typeid(EFDException)); // the base class itself, no narrower kind
        EXPECT_STREQ(e.what(), "The data-set list already holds \"First\"");
    }
    ASSERT_EQ(list.Count(), 2u);
    EXPECT_EQ(list[0].Name, "First");
    EXPECT_EQ(list[1].Name, "Renamed");

    const TFDMemTableList back = DataSetsFromJSON(DataSetsToJSON(list));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].first, "First");
    EXPECT_EQ(back[0].second.Meta, first.Meta);
    EXPECT_TRUE(DataTest::SameRows(back[0].second.Rows, first.Rows));
    EXPECT_EQ(back[1].first, "Renamed");
    EXPECT_TRUE(back[1].second.Rows.empty());
}
