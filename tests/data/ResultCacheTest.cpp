// Transfer texts kept and reused: every read through a cache returns exactly what a fresh read
// returns, whoever changed the file in between (another connection, another process, a file
// put in its place), and the cache stays within its bounds.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "FireDAC.JSON.h"
#include "DataTestSupport.h"
#include "FireDAC.ResultCache.h"

using namespace FireDAC;

namespace {

// One read as a call does it: a new connection, one query, closed again.
struct TReadResult {
    std::string Text;
    int Connects = 0;
};

TReadResult Read(const std::string& path, const std::string& sql, TFDResultCache* cache,
                 const TFDValue& parameter = std::monostate{}) {
    TReadResult result;
    TFDConnection connection;
    connection.Params.SetValue("Database", path);
    connection.BeforeConnect = [&](TFDConnection&) { ++result.Connects; };
    connection.ResultCache = cache;
    TFDQuery query("Q");
    query.Connection = &connection;
    query.SQL = sql;
    query.Params.Add("P", TFieldType::ftUnknown).Value = parameter;
    const boost::json::string text = query.TransferText();
    result.Text.assign(text.data(), text.size());
    return result;
}

std::string Fresh(const std::string& path, const std::string& sql, const TFDValue& parameter = std::monostate{}) {
    return Read(path, sql, nullptr, parameter).Text;
}

// A write by another connection of this process, in its own transaction, closed at once.
void Write(const std::string& path, const std::string& sql) { DataTest::TRawDb(path).Exec(sql); }

// A write by another process: the sqlite3 command-line tool.
void WriteWithTool(const std::string& path, const std::string& sql) {
    const std::string command = "sqlite3 '" + path + "' \"" + sql + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class ResultCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = (temp / "cache.sdb").string();
        Write(path,
              "CREATE TABLE T (ID INTEGER PRIMARY KEY, Name TEXT NOT NULL, Score REAL);"
              "INSERT INTO T (Name, Score) VALUES ('alpha', 1.5), ('beta', 2.5), ('gamma', NULL);"
              "CREATE VIEW V AS SELECT * FROM T;"
              "CREATE VIEW VNow AS SELECT ID, random() AS R FROM T;");
    }

    DataTest::TTempFolder temp;
    std::string path;
    TFDResultCache cache{std::size_t{8} << 20};
};

TEST_F(ResultCacheTest, UnchangedFileServesTheKeptTextAndStillConnects) {
    const TReadResult first = Read(path, "SELECT * FROM T", &cache);
    const TReadResult second = Read(path, "SELECT * FROM T", &cache);
    EXPECT_EQ(cache.Hits(), 1u);
    EXPECT_EQ(second.Text, first.Text);
    EXPECT_EQ(second.Text, Fresh(path, "SELECT * FROM T"));
    EXPECT_EQ(first.Connects, 1);
    EXPECT_EQ(second.Connects, 1); // each read opens its own connection, hit or not
}

TEST_F(ResultCacheTest, ChangeByTheCommandLineToolBetweenTwoReadsIsSeen) {
    const std::string before = Read(path, "SELECT * FROM T", &cache).Text;
    WriteWithTool(path, "UPDATE T SET Name = 'changed' WHERE ID = 2;");
    const std::string after = Read(path, "SELECT * FROM T", &cache).Text;
    EXPECT_NE(after, before);
    EXPECT_EQ(after, Fresh(path, "SELECT * FROM T"));
    EXPECT_EQ(cache.Hits(), 0u);
}

TEST_F(ResultCacheTest, EveryReadRightAfterAChangeSeesIt) {
    // Changes that keep the file's size and often its modification time: only the header's
    // change counter tells them apart.
    Read(path, "SELECT * FROM T", &cache);
    for (int i = 0; i < 150; ++i) {
        SCOPED_TRACE(i);
        Write(path, "UPDATE T SET Score = " + std::to_string(i) + " WHERE ID = 1;");
        const std::string cached = Read(path, "SELECT * FROM T", &cache).Text;
        ASSERT_EQ(cached, Fresh(path, "SELECT * FROM T"));
        ASSERT_EQ(Read(path, "SELECT * FROM T", &cache).Text, cached); // and now kept
    }
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        WriteWithTool(path, "UPDATE T SET Name = 'tool " + std::to_string(i) + "' WHERE ID = 3;");
        ASSERT_EQ(Read(path, "SELECT * FROM T", &cache).Text, Fresh(path, "SELECT * FROM T"));
    }
}

TEST_F(ResultCacheTest, AnotherFileMovedIntoPlaceIsNotMistakenForTheFirst) {
    // Two copies with equal headers (same change count) and sizes, but different rows.
    const std::string other = (temp / "other.sdb").string();
    std::filesystem::copy_file(path, other);
    Write(path, "UPDATE T SET Name = 'one' WHERE ID = 1;");
    Write(other, "UPDATE T SET Name = 'two' WHERE ID = 1;");
    ASSERT_EQ(DataTest::ReadFile(path).substr(0, 100), DataTest::ReadFile(other).substr(0, 100));

    Read(path, "SELECT * FROM T", &cache);
    std::filesystem::rename(other, path);
    EXPECT_EQ(Read(path, "SELECT * FROM T", &cache).Text, Fresh(path, "SELECT * FROM T"));
    EXPECT_EQ(cache.Hits(), 0u);
}

TEST_F(ResultCacheTest, OnlyPlainTableReadsOfRollbackJournalFilesAreKept) {
    struct Case {
        const char* name;
        std::string sql;
        bool kept;
    };
    const Case cases[] = {
        {"table", "SELECT * FROM T", true},
        {"table with a parameter", "SELECT * FROM T WHERE Name = :P", true},
        {"view", "SELECT * FROM V", false},
        {"view calling a function", "SELECT * FROM VNow", false},
        {"function in the query", "SELECT ID, datetime('now') FROM T", false},
        {"schema table", "SELECT name FROM sqlite_schema", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cache.Clear();
        Read(path, c.sql, &cache, std::string("beta"));
        EXPECT_EQ(cache.Count(), c.kept ? 1u : 0u);
    }

}

TEST_F(ResultCacheTest, FilesInWalModeGetNoStamp) {
    // In WAL mode commits reach the log first and the header's change counter is not kept up.
    auto stampOf = [](const std::string& file) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "BEGIN; SELECT count(*) FROM T;", nullptr, nullptr, nullptr), SQLITE_OK);
        const bool stamped = ReadFileStamp(db).has_value();
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return stamped;
    };
    EXPECT_TRUE(stampOf(path));
    Write(path, "PRAGMA journal_mode = WAL;");
    EXPECT_FALSE(stampOf(path));
}

TEST_F(ResultCacheTest, ParameterValuesAreKeptApart) {
    const std::string sql = "SELECT * FROM T WHERE Name = :P OR ID = :P";
    for (const TFDValue& value : {TFDValue(std::string("alpha")), TFDValue(std::string("beta")),
                                  TFDValue(std::int64_t{3}), TFDValue(std::string("3")), TFDValue()}) {
        Read(path, sql, &cache, value);
        EXPECT_EQ(Read(path, sql, &cache, value).Text, Fresh(path, sql, value));
    }
    EXPECT_EQ(cache.Count(), 5u);
}

TEST(ResultCacheBoundsTest, KeptTextsStayWithinTheirBounds) {
    TFDFileStamp stamp;
    auto text = [](std::size_t n) { return std::make_shared<const boost::json::string>(std::string(n, 'x')); };

    TFDResultCache bytes(64 * 1024, 1000);
    for (int i = 0; i < 200; ++i) {
        bytes.Store("key" + std::to_string(i), stamp, text(3000));
        ASSERT_LE(bytes.Bytes(), bytes.MaxBytes());
    }
    EXPECT_GT(bytes.Count(), 10u);
    EXPECT_TRUE(bytes.Find("key199", stamp)); // the newest stay, the oldest went first
    EXPECT_FALSE(bytes.Find("key0", stamp));

    TFDResultCache entries(std::size_t{1} << 20, 3);
    for (int i = 0; i < 5; ++i) entries.Store("key" + std::to_string(i), stamp, text(10));
    EXPECT_EQ(entries.Count(), 3u);
    EXPECT_TRUE(entries.Find("key2", stamp)); // used: outlives key3
    entries.Store("key5", stamp, text(10));
    EXPECT_TRUE(entries.Find("key2", stamp));
    EXPECT_FALSE(entries.Find("key3", stamp));

    TFDResultCache small(64 * 1024);
    small.Store("big", stamp, text(20000)); // over a quarter of the bound: not kept
    EXPECT_EQ(small.Count(), 0u);

    TFDResultCache off(0);
    off.Store("key", stamp, text(1));
    EXPECT_EQ(off.Count(), 0u);

    // A lookup under another stamp drops the entry.
    TFDResultCache stale(std::size_t{1} << 20);
    stale.Store("key", stamp, text(100));
    TFDFileStamp changed = stamp;
    changed.Header[27] = 1;
    EXPECT_FALSE(stale.Find("key", changed));
    EXPECT_EQ(stale.Count(), 0u);
    EXPECT_EQ(stale.Bytes(), 0u);
}

TEST_F(ResultCacheTest, ManyDistinctReadsStayWithinTheBound) {
    TFDResultCache bounded(16 * 1024);
    Write(path, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                "INSERT INTO T (Name, Score) SELECT 'row ' || i, i FROM n;");
    for (int i = 0; i < 300; ++i) {
        const std::string sql = "SELECT * FROM T WHERE ID <= :P";
        const TFDValue value(std::int64_t{i});
        ASSERT_EQ(Read(path, sql, &bounded, value).Text, Fresh(path, sql, value));
        ASSERT_LE(bounded.Bytes(), bounded.MaxBytes());
    }
    EXPECT_GT(bounded.Count(), 0u);
}

} // namespace
