// Transfer texts kept and reused: every read through a cache returns exactly what a fresh read
// returns, whoever changed the file in between (another connection, another process, a file
// put in its place), and the cache stays within its bounds. Simultaneous reads of the same
// result compute it once, and a failing computation fails only its own caller.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// ---- one computation per key and stamp --------------------------------------------------

// Spins until each of n other callers waits in the cache's Acquire or has finished (no timing:
// waiting callers stay waiting until the computation ends; callers that wrongly do not wait
// finish, and the test then fails instead of hanging).
void AwaitWaiters(const TFDResultCache& cache, std::size_t n, const std::atomic<std::size_t>& finished) {
    while (cache.Waiting() + finished < n) std::this_thread::yield();
}

TFDResultCache::TText TextOf(const std::string& s) { return std::make_shared<const boost::json::string>(s); }

// What each of several simultaneous Acquire calls came back with.
struct TOutcome {
    std::string Text;  // the text it was given, or ""
    bool Computes = false;
};

// Runs n Acquire calls for key under stamp on threads of their own, all waiting for the
// computation the caller holds; end(computation) then ends it. A caller given a computation
// shares what it names, "computed by <i>"; outcomes are in thread order.
std::vector<TOutcome> WaitersOf(TFDResultCache& cache, TFDResultCache::TComputation computation, std::size_t n,
                                const std::function<void(TFDResultCache::TComputation&)>& end) {
    std::vector<TOutcome> outcomes(n);
    std::vector<std::thread> threads;
    std::atomic<std::size_t> finished{0};
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            TFDResultCache::TLookup found = cache.Acquire("key", TFDFileStamp{});
            if (found.Text) outcomes[i].Text.assign(found.Text->data(), found.Text->size());
            if (found.Computation) {
                outcomes[i].Computes = true;
                found.Computation.Share(TextOf("computed by " + std::to_string(i)), true);
            }
            ++finished;
        });
    AwaitWaiters(cache, n, finished);
    end(computation);
    for (std::thread& t : threads) t.join();
    return outcomes;
}

TEST(ResultCacheComputationTest, WaitersAreGivenWhatTheComputingCallerEndedWith) {
    constexpr std::size_t n = 6;
    struct Case {
        const char* name;
        std::function<void(TFDResultCache::TComputation&)> end;
        std::size_t computing;  // waiters that compute after all
        std::size_t givenShared; // waiters given the first caller's text
    };
    const Case cases[] = {
        // Shared: every waiter has the text at once, and it is kept.
        {"shared", [](TFDResultCache::TComputation& c) { c.Share(TextOf("first"), true); }, 0, n},
        // Shared without keeping (too long to keep): still given to the waiters.
        {"shared, not kept", [](TFDResultCache::TComputation& c) { c.Share(TextOf("first"), false); }, 0, n},
        // Refused: every waiter computes its own, none given a computation to share.
        {"refused", [](TFDResultCache::TComputation& c) { c.Refuse(); }, 0, 0},
        // Failed (ended by destruction, as an exception ends it): one waiter computes for the
        // others, whose texts are then that waiter's.
        {"failed", [](TFDResultCache::TComputation& c) { TFDResultCache::TComputation gone = std::move(c); }, 1, 0},
        {"failed, null text shared", [](TFDResultCache::TComputation& c) { c.Share(nullptr, true); }, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFDResultCache cache(std::size_t{1} << 20);
        TFDResultCache::TLookup first = cache.Acquire("key", TFDFileStamp{});
        ASSERT_FALSE(first.Text);
        ASSERT_TRUE(first.Computation);
        const std::vector<TOutcome> outcomes = WaitersOf(cache, std::move(first.Computation), n, c.end);

        std::size_t computing = 0, givenShared = 0, givenNothing = 0;
        std::string computed;
        for (const TOutcome& o : outcomes) {
            computing += o.Computes;
            givenShared += o.Text == "first";
            givenNothing += !o.Computes && o.Text.empty();
            if (o.Computes) computed = "computed by " + std::to_string(&o - outcomes.data());
        }
        EXPECT_EQ(computing, c.computing);
        EXPECT_EQ(givenShared, c.givenShared);
        if (c.computing == 1) // the one that computed after the failure served all the others
            for (const TOutcome& o : outcomes)
                if (!o.Computes) {
                    EXPECT_EQ(o.Text, computed);
                }
        if (c.givenShared == 0 && c.computing == 0) {
            EXPECT_EQ(givenNothing, n);
        }
        EXPECT_EQ(cache.Waiting(), 0u);
        // Nothing left running: the next caller finds the kept text or computes anew.
        TFDResultCache::TLookup next = cache.Acquire("key", TFDFileStamp{});
        EXPECT_NE(static_cast<bool>(next.Text), static_cast<bool>(next.Computation));
    }
}

TEST(ResultCacheComputationTest, CallersUnderAnotherStampOrKeyDoNotWait) {
    TFDResultCache cache(std::size_t{1} << 20);
    TFDFileStamp changed;
    changed.Header[27] = 1; // the change counter moved on
    TFDResultCache::TLookup first = cache.Acquire("key", TFDFileStamp{});
    ASSERT_TRUE(first.Computation);

    // Run on another thread: were it to wait, this thread could still end the first
    // computation and the test would fail instead of hanging.
    std::atomic<int> ended{0};
    TFDResultCache::TLookup other, otherKey;
    std::thread caller([&] {
        other = cache.Acquire("key", changed);
        otherKey = cache.Acquire("other key", TFDFileStamp{});
        ended = 1;
    });
    while (ended == 0 && cache.Waiting() == 0) std::this_thread::yield();
    const bool waited = ended == 0;
    first.Computation.Share(TextOf("old"), true);
    caller.join();
    EXPECT_FALSE(waited);
    ASSERT_TRUE(other.Computation);
    ASSERT_TRUE(otherKey.Computation);
    other.Computation.Share(TextOf("new"), true);
    // Kept under the newer stamp only.
    EXPECT_EQ(*cache.Acquire("key", changed).Text, "new");
    EXPECT_TRUE(cache.Acquire("key", TFDFileStamp{}).Computation);
}

// Several calls read the same table right after a change: the result is computed once and
// every call returns exactly what a fresh read returns.
TEST_F(ResultCacheTest, SimultaneousReadsComputeTheResultOnce) {
    constexpr std::size_t n = 8;
    const std::string sql = "SELECT * FROM T";
    Read(path, sql, &cache);
    Write(path, "UPDATE T SET Name = 'changed' WHERE ID = 2;");
    const std::string fresh = Fresh(path, sql);

    struct Case {
        const char* name;
        bool firstFails;
    };
    for (const Case& c : {Case{"all succeed", false}, Case{"the first computing call fails", true}}) {
        SCOPED_TRACE(c.name);
        cache.Clear();
        std::atomic<int> computations{0};
        std::atomic<std::size_t> finished{0};
        // The first computing call goes on only once all the others wait for it.
        cache.OnComputing = [&](const std::string&) {
            if (computations++ > 0) return;
            AwaitWaiters(cache, n - 1, finished);
            if (c.firstFails) throw std::runtime_error("the computation failed");
        };
        std::mutex lock;
        std::vector<std::string> texts, errors;
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < n; ++i)
            threads.emplace_back([&] {
                try {
                    std::string text = Read(path, sql, &cache).Text;
                    std::lock_guard guard(lock);
                    texts.push_back(std::move(text));
                } catch (const std::exception& e) {
                    std::lock_guard guard(lock);
                    errors.emplace_back(e.what());
                }
                ++finished;
            });
        for (std::thread& t : threads) t.join();
        cache.OnComputing = nullptr;

        EXPECT_EQ(computations, c.firstFails ? 2 : 1);
        ASSERT_EQ(errors.size(), c.firstFails ? 1u : 0u);
        if (c.firstFails) {
            EXPECT_EQ(errors[0], "the computation failed");
        }
        ASSERT_EQ(texts.size(), n - errors.size());
        for (const std::string& text : texts) EXPECT_EQ(text, fresh);
        EXPECT_EQ(cache.Count(), 1u);
    }
}

// Reads that are not kept (a view) are not shared either: each computes its own.
TEST_F(ResultCacheTest, ReadsThatAreNotKeptAreNotShared) {
    std::atomic<int> computations{0};
    cache.OnComputing = [&](const std::string&) { ++computations; };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { Read(path, "SELECT * FROM VNow", &cache); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(computations, 0);
    EXPECT_EQ(cache.SharedTexts(), 0u);
}

} // namespace
