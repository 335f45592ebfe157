// Connection and queries on real database files: connection defaults, error reporting, values
// and metadata through the transfer form, transactions, and two connections contending.
#include <atomic>
#include <barrier>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DataTestSupport.h"
#include "FireDAC.JSON.h"
#include "FireDAC.Storage.h"

using namespace FireDAC;
using ::testing::HasSubstr;

namespace FireDAC {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// TFDColumn. Without it a failed comparison of columns would print raw bytes.
void PrintTo(const TFDColumn& c, std::ostream* os) {
    *os << "{" << c.Name << ", " << c.DeclaredType << ", table " << c.TableColumn << ", key " << c.InPrimaryKey
        << ", nullable " << c.Nullable << "}";
}
} // namespace FireDAC

namespace {

// The texts are copied out of the exception, which need not outlive the handler. The initiator is
// kept only to compare its address.
struct TErrorRecord {
    TFDComponent* initiator;
    std::string className;
    std::string message;
};

// Each test gets its own folder and a connection that is set up but not yet open, so a test can
// still change its settings or create tables first. Members are destroyed in reverse order, which
// puts the folder's end after the connection's.
class ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = temp / "test.sdb";
        Attach(connection, path);
    }

    // All connections attached here share one counter and one error list, so a test that attaches
    // several sees their errors in the order they happened. The handlers hold this, so an attached
    // connection must not be used after the fixture is gone.
    void Attach(TFDConnection& c, const std::string& database) {
        c.Params.SetValue("Database", database);
        c.BeforeConnect = [this](TFDConnection&) { ++connects; };
        c.OnError = [this](TFDConnection&, TFDComponent* initiator, const EFDException* e) {
            errors.push_back({initiator, e->ClassName(), e->what()});
        };
    }

    std::string Pragma(const std::string& name) {
        TFDQuery q("Pragma");
        q.Connection = &connection;
        q.SQL = "PRAGMA " + name;
        q.Open();
        const TFDValue& v = q.Data().Rows.at(0).at(0);
        if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
        return std::get<std::string>(v);
    }

    // The data set as a client reads it: through the transfer form.
    TFDMemTable Transfer(TFDDataSet& ds) {
        // The data set goes out to JSON and is read back, so the result is a separate table that
        // no longer depends on ds. An error from a query that has to be opened for this comes out
        // of this call.
        TFDJSONDataSets list;
        TFDJSONDataSetsWriter::ListAdd(list, "X", ds);
        return DataSetsFromJSON(DataSetsToJSON(list)).at(0).second;
    }

    DataTest::TTempFolder temp;
    std::string path;
    TFDConnection connection{"Connection"};
    int connects = 0;
    std::vector<TErrorRecord> errors;
};

} // namespace

TEST_F(ConnectionTest, OpensOnFirstUseWithTheConnectionDefaults) {
    EXPECT_FALSE(connection.Connected());
    // This first query is what opens the connection; nothing before it calls Open.
    EXPECT_EQ(Pragma("cache_size"), "10000");
    EXPECT_TRUE(connection.Connected());
    EXPECT_EQ(Pragma("locking_mode"), "exclusive");
    EXPECT_EQ(Pragma("synchronous"), "2"); // FULL
    EXPECT_EQ(Pragma("journal_mode"), "delete");
    EXPECT_EQ(Pragma("foreign_keys"), "1");
    EXPECT_EQ(Pragma("busy_timeout"), "10000");
    // Six queries have run by now, each with its own TFDQuery, and all of them went over the one
    // connection.
    EXPECT_EQ(connects, 1);
    EXPECT_TRUE(std::filesystem::exists(path)) << "created when missing";

    TFDConnection quick;
    // The lower-case key shows that parameter names ignore case, as Attach writes "Database". A
    // second file keeps this connection apart from the first, which is in exclusive locking mode.
    quick.Params.SetValue("database", path + "2");
    // Set before the first use, so the value is there when the query opens the connection.
    quick.BusyTimeout = std::chrono::milliseconds(250);
    TFDQuery q;
    q.Connection = &quick;
    q.SQL = "PRAGMA busy_timeout";
    q.Open();
    EXPECT_EQ(std::get<std::int64_t>(q.Data().Rows.at(0).at(0)), 250);
}

TEST_F(ConnectionTest, DoubleQuotedTextIsNeverAStringLiteral) {
    TFDQuery q("Q");
    q.Connection = &connection;
    // SQLite can be built or configured to take an unknown name in double quotes as text. The
    // query would then return the string no_such_column, and a misspelt column would go unnoticed.
    q.SQL = "SELECT \"no_such_column\"";
    EXPECT_EQ(DataTest::MessageOf<EFDDBEngineException>([&] { q.Open(); }), "no such column: no_such_column");
}

TEST_F(ConnectionTest, ErrorsReachOnErrorOnceWithTheirInitiatorThenPropagate) {
    TFDQuery q("FDQueryLicenses");
    q.Connection = &connection;
    q.SQL = "SELECT * FROM License";
    EXPECT_EQ(DataTest::MessageOf<EFDDBEngineException>([&] { Transfer(q); }), "no such table: License");
    // The exception passes through the query and the JSON writer on its way out, yet must be
    // reported a single time.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].initiator, &q);
    EXPECT_EQ(errors[0].message, "no such table: License");

    TFDConnection broken;
    // SQLite creates a missing file but not a missing folder, so opening fails. Here no query is
    // involved and the connection itself is the initiator.
    Attach(broken, temp / "missing-folder/x.sdb");
    EXPECT_THROW(broken.Open(), EFDDBEngineException);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].initiator, &broken);
    EXPECT_EQ(errors[1].message, "unable to open database file");
    EXPECT_FALSE(broken.Connected());

    // Without a Database parameter there is nothing to open. The copied handler still writes to
    // this fixture's list, so the refusal shows up as the third record.
    TFDConnection unnamed;
    unnamed.OnError = connection.OnError;
    EXPECT_THROW(unnamed.Open(), EFDException);
    EXPECT_EQ(errors.size(), 3u);
}

TEST_F(ConnectionTest, ParametersMatchWithoutRegardToCase) {
    DataTest::TRawDb raw(path);
    // Three rows, one for each outcome: 'a' matches neither condition, 'b' matches the parameter,
    // and NULL matches only through IS.
    raw.Exec("CREATE TABLE T (K TEXT, V INTEGER); INSERT INTO T VALUES ('a', 1), ('b', 2), (NULL, 3);");
    TFDQuery q("Q");
    q.Connection = &connection;
    // IS treats two NULLs as equal, while = with a NULL is never true; with = in the second
    // condition row 3 would be missing.
    q.SQL = "SELECT V FROM T WHERE K = :LicenseGUID OR K IS :unset";
    // The name is added in capitals and spelled differently in the SQL, so the binding works only
    // if case is ignored.
    q.Params.Add("LICENSEGUID", TFieldType::ftString, 38).SetAsString("b");
    // A leading colon is accepted as well, and both lookups must lead to the same parameter
    // object.
    EXPECT_EQ(q.Params.FindParam(":licenseguid"), &q.Params.ParamByName("LicenseGUID"));
    EXPECT_THROW(q.Params.ParamByName("Other"), EArgumentOutOfRangeException);
    q.Open();
    // :unset has no parameter and binds NULL, which matches the NULL key.
    EXPECT_TRUE(DataTest::SameRows(q.Data().Rows, {{std::int64_t{2}}, {std::int64_t{3}}}));
}

TEST_F(ConnectionTest, ValuesKeepTheirStorageClassesThroughTheTransferForm) {
    DataTest::TRawDb raw(path);
    // Column A has no declared type, so SQLite applies no conversion to it. In a column with
    // numeric affinity the text "42" would be stored as the integer 42.
    raw.Exec("CREATE TABLE V (N INTEGER PRIMARY KEY, A)");
    // The values are those a detour through text loses most easily: the ends of the 64-bit range,
    // negative zero, infinity, the smallest subnormal double (bit pattern 1), and empty text next
    // to an empty blob and NULL. The keys ascend, so ORDER BY N returns the rows in this order.
    const std::vector<TFDRow> values = {
        {std::int64_t{1}, std::numeric_limits<std::int64_t>::min()},
        {std::int64_t{2}, std::numeric_limits<std::int64_t>::max()},
        {std::int64_t{3}, -0.0},
        {std::int64_t{4}, std::numeric_limits<double>::infinity()},
        {std::int64_t{5}, std::bit_cast<double>(std::uint64_t{1})},
        {std::int64_t{6}, 0.1},
        {std::int64_t{7}, std::string("Grüße aus 東京")},
        {std::int64_t{8}, std::string()},
        {std::int64_t{9}, TBytes{}},
        {std::int64_t{10}, TBytes{0, 0, 255}},
        {std::int64_t{11}, std::monostate{}},
        {std::int64_t{12}, std::string("42")}, // text that looks like a number stays text
    };
    {
        TFDDelta delta;
        TFDJSONDeltas deltas;
        // The fields are name, declared type, table column, primary key, nullable. Marking N as
        // the key tells the update which column identifies a row.
        delta.Meta.Columns = {{"N", "", true, true, true}, {"A", "", true, false, true}};
        for (const TFDRow& row : values) delta.AppendInsert(row);
        deltas.Add("V", std::move(delta));
        TFDJSONDeltasApplyUpdates apply(deltas);
        apply.ApplyUpdates("V", connection, "SELECT * FROM V");
        // Failed rows are collected in Errors rather than ending the test here, so the count has
        // to be checked and the text is added to the message.
        EXPECT_EQ(apply.Errors().Count(), 0u) << apply.Errors().Text();
    }
    connection.Close(); // releases its exclusive lock
    // Reading with the raw connection checks what is in the file. If only the transfer form were
    // compared, a mistake made in the same way on writing and reading would cancel out.
    EXPECT_TRUE(DataTest::SameRows(raw.Rows("SELECT * FROM V ORDER BY N"), values)) << "written as given";

    TFDQuery q("Q");
    q.Connection = &connection;
    q.SQL = "SELECT * FROM V ORDER BY N";
    // The query was never opened, so its rows are streamed into the transfer form; the second half
    // of the test repeats this with rows already loaded.
    const TFDMemTable streamed = Transfer(q);
    EXPECT_FALSE(q.Active()) << "a closed data set is closed again";
    EXPECT_TRUE(DataTest::SameRows(streamed.Rows, values));

    q.Open();
    const TFDMemTable fromOpen = Transfer(q);
    EXPECT_TRUE(q.Active()) << "an open data set stays open";
    // Both ways must describe the columns alike, or a client's view of the data would depend on
    // whether the query happened to be open.
    EXPECT_EQ(fromOpen.Meta, streamed.Meta);
    EXPECT_TRUE(DataTest::SameRows(fromOpen.Rows, values));
}

TEST_F(ConnectionTest, MetadataDescribesColumnsAndTheirTable) {
    DataTest::TRawDb raw(path);
    // P has a key of two columns, of which only A is NOT NULL, and a column D without a type. The
    // views cover the two cases that matter for the table name: all columns from one table, and
    // columns from two tables plus an expression.
    raw.Exec("CREATE TABLE P (A INTEGER NOT NULL, B TEXT, C REAL NOT NULL, D, PRIMARY KEY (A, B));"
             "CREATE TABLE Q (A INTEGER PRIMARY KEY, E BLOB);"
             "CREATE VIEW OneTable AS SELECT A AS Key, C FROM P;"
             "CREATE VIEW Mixed AS SELECT P.A, E, C * 2 AS Twice FROM P JOIN Q ON Q.A = P.A");
    TFDQuery q("Q");
    q.Connection = &connection;
    q.SQL = "SELECT * FROM P";
    const TFDMemTable table = Transfer(q);
    EXPECT_EQ(table.Meta.TableName, "P");
    // B is part of the primary key and still nullable: SQLite lets NULL into such key columns
    // unless NOT NULL is declared.
    const std::vector<TFDColumn> expected = {
        {"A", "INTEGER", true, true, false},
        {"B", "TEXT", true, true, true},
        {"C", "REAL", true, false, false},
        {"D", "", true, false, true},
    };
    EXPECT_EQ(table.Meta.Columns, expected);

    // The alias Key changes only the name; type and flags still come from Q.A. The sum has no
    // table column behind it, so it has no type, is no key and counts as nullable.
    q.SQL = "SELECT Q.A AS Key, E, P.C, 1 + 1 AS Two FROM Q JOIN P ON P.A = Q.A";
    const TFDMemTable joined = Transfer(q);
    EXPECT_EQ(joined.Meta.TableName, "") << "not one table";
    ASSERT_EQ(joined.Meta.Columns.size(), 4u);
    EXPECT_EQ(joined.Meta.Columns[0], (TFDColumn{"Key", "INTEGER", true, true, true}));
    EXPECT_EQ(joined.Meta.Columns[2], (TFDColumn{"C", "REAL", true, false, false}));
    EXPECT_EQ(joined.Meta.Columns[3], (TFDColumn{"Two", "", false, false, true}));

    // A view's columns carry the flags of the table columns they read; its table name is the
    // one table they all come from, never the view's own name.
    q.SQL = "SELECT * FROM OneTable";
    const TFDMemTable oneTable = Transfer(q);
    EXPECT_EQ(oneTable.Meta.TableName, "P");
    EXPECT_EQ(oneTable.Meta.Columns,
              (std::vector<TFDColumn>{{"Key", "INTEGER", true, true, false}, {"C", "REAL", true, false, false}}));
    q.SQL = "SELECT * FROM Mixed";
    const TFDMemTable mixed = Transfer(q);
    EXPECT_EQ(mixed.Meta.TableName, "");
    // Twice is computed from C, which is NOT NULL, but an expression does not inherit that flag
    // and is reported as nullable.
    EXPECT_EQ(mixed.Meta.Columns, (std::vector<TFDColumn>{{"A", "INTEGER", true, true, false},
                                                          {"E", "BLOB", true, false, true},
                                                          {"Twice", "", false, false, true}}));
}

TEST_F(ConnectionTest, TextThatIsNotUtf8IsCarriedByteForByte) {
    // Text another program wrote in Windows-1252, once in the first row and once after far more
    // rows than the writer stages, read by a closed query (rows streamed) and an open one.
    DataTest::TRawDb raw(path);
    // The cast from blob to TEXT keeps the bytes as they are, which is how invalid text gets into
    // the table. The recursion adds rows 2 to 20000, so the second bad value stands at 20001.
    raw.Exec("CREATE TABLE T (ID INTEGER PRIMARY KEY, City TEXT);"
             "INSERT INTO T VALUES (1, CAST(x'4DFC6E6368656E' AS TEXT));"
             "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
             "INSERT INTO T SELECT i, 'city number ' || i FROM n;"
             "INSERT INTO T VALUES (20001, CAST(x'C328' AS TEXT));");
    // FC cannot occur in UTF-8 at all; C3 starts a two-byte character, but 28 is no continuation
    // byte.
    const std::string munich("M\xFCnchen"), broken("\xC3\x28");
    // The three queries place the bad text in the first row alone, in the last row alone after
    // thousands of valid ones, and in both.
    for (const char* sql : {"SELECT * FROM T WHERE ID = 1", "SELECT * FROM T WHERE ID > 1", "SELECT * FROM T"}) {
        SCOPED_TRACE(sql);
        for (bool open : {false, true}) {
            TFDQuery q("Q");
            q.Connection = &connection;
            q.SQL = sql;
            if (open) q.Open();
            const TFDMemTable table = Transfer(q);
            // The expected rows come from the raw connection, not from the query under test.
            const std::vector<TFDRow> want = raw.Rows(sql);
            EXPECT_TRUE(DataTest::SameRows(table.Rows, want));
        }
    }
    TFDQuery q("Q");
    q.Connection = &connection;
    // Checked once more against the literal bytes, so that the test does not rest only on two
    // readers agreeing.
    q.SQL = "SELECT City FROM T WHERE ID IN (1, 20001) ORDER BY ID";
    const TFDMemTable table = Transfer(q);
    ASSERT_EQ(table.Rows.size(), 2u);
    EXPECT_EQ(std::get<std::string>(table.Rows[0][0]), munich);
    EXPECT_EQ(std::get<std::string>(table.Rows[1][0]), broken);
    EXPECT_TRUE(errors.empty());
}

TEST_F(ConnectionTest, TransactionsAndSavepointsRollBackUnlessFinished) {
    DataTest::TRawDb(path).Exec("CREATE TABLE T (X INTEGER)");
    {
        TFDTransaction tx = connection.StartTransaction();
        connection.ExecSQL("INSERT INTO T VALUES (1)");
        {
            TFDSavepoint sp = connection.StartSavepoint();
            // The savepoint ends without Release, which undoes row 2 but leaves row 1 and the
            // transaction in place.
            connection.ExecSQL("INSERT INTO T VALUES (2)");
        } // rolled back to the savepoint
        TFDSavepoint kept = connection.StartSavepoint();
        connection.ExecSQL("INSERT INTO T VALUES (3)");
        // Release keeps row 3 as part of the surrounding transaction; it becomes permanent only
        // with the Commit that follows.
        kept.Release();
        tx.Commit();
    }
    {
        TFDTransaction tx = connection.StartTransaction();
        connection.ExecSQL("INSERT INTO T VALUES (4)");
    } // rolled back
    EXPECT_FALSE(connection.InTransaction());
    // The connection must let go of its exclusive lock before another one can read the file.
    connection.Close();
    EXPECT_TRUE(DataTest::SameRows(DataTest::TRawDb(path).Rows("SELECT X FROM T ORDER BY X"),
                                   {{std::int64_t{1}}, {std::int64_t{3}}}));
}

TEST_F(ConnectionTest, LockedDatabaseFailsAfterTheBusyTimeout) {
    // The raw database is a temporary that ends with this statement, so it takes no part in the
    // contention below.
    DataTest::TRawDb(path).Exec("CREATE TABLE T (X INTEGER); INSERT INTO T VALUES (1);");
    // In exclusive locking mode a connection that has written keeps its lock until it closes.
    TFDConnection writer;
    writer.Params.SetValue("Database", path);
    // Outside a transaction the insert commits at once, but the lock stays.
    writer.ExecSQL("INSERT INTO T VALUES (2)");

    TFDConnection reader;
    Attach(reader, path);
    reader.BusyTimeout = std::chrono::milliseconds(200);
    TFDQuery q("Q");
    q.Connection = &reader;
    q.SQL = "SELECT * FROM T";
    // A steady clock is used because a change of the system time must not affect the measured
    // wait. The lower bound proves that the reader really waited instead of failing at the first
    // try.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DataTest::MessageOf<EFDDBEngineException>([&] { Transfer(q); }), "database is locked");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "database is locked");

    writer.Close();
    errors.clear();
    // The same query and connection work again after the failure, with no new setup. Two rows are
    // expected: the one from the table's creation and the writer's.
    EXPECT_EQ(Transfer(q).Rows.size(), 2u);
    EXPECT_TRUE(errors.empty());
}

// Writers that begin together take turns instead of holding each other up until the busy
// timeout; readers running meanwhile see whole transactions and never a locked database.
TEST_F(ConnectionTest, SimultaneousWritersTakeTurnsWhileReadersRead) {
    DataTest::TRawDb(path).Exec("CREATE TABLE T (Writer INTEGER, N INTEGER)");
    // Each round adds 8 times 200 rows, so three rounds end with 4800.
    constexpr int Writers = 8, Readers = 8, Rounds = 3, RowsEach = 200;
    std::mutex failuresLock;
    std::vector<std::string> failures;
    std::atomic<int> tornReads{0};
    for (int round = 0; round < Rounds; ++round) {
        // Releases all 16 threads together. Every thread must arrive, or the others would wait
        // forever; that is why the call stands outside the try blocks.
        std::barrier start(Writers + Readers);
        std::vector<std::thread> threads;
        for (int w = 0; w < Writers; ++w)
            threads.emplace_back([&, w] {
                // Every thread has a connection of its own, which ends with the thread and so
                // hands on the turn.
                TFDConnection c;
                c.Params.SetValue("Database", path);
                c.BusyTimeout = std::chrono::milliseconds(3000);
                start.arrive_and_wait();
                try {
                    TFDTransaction tx = c.StartTransaction();
                    for (int n = 0; n < RowsEach; ++n)
                        c.ExecSQL("INSERT INTO T VALUES (" + std::to_string(w) + ", " + std::to_string(n) + ")");
                    tx.Commit();
                } catch (const std::exception& e) {
                    // An exception that left the thread function would end the whole program, so
                    // it is noted here and judged after the join.
                    std::lock_guard guard(failuresLock);
                    failures.push_back(std::string("writer: ") + e.what());
                }
            });
        for (int r = 0; r < Readers; ++r)
            threads.emplace_back([&] {
                TFDConnection c;
                c.Params.SetValue("Database", path);
                c.BusyTimeout = std::chrono::milliseconds(3000);
                TFDQuery q("Q");
                q.Connection = &c;
                q.SQL = "SELECT COUNT(*) FROM T";
                start.arrive_and_wait();
                try {
                    q.Open();
                    // Writers commit 200 rows at a time, so a count such as 350 could only come
                    // from a transaction seen halfway.
                    if (std::get<std::int64_t>(q.Data().Rows.at(0).at(0)) % RowsEach != 0) ++tornReads;
                } catch (const std::exception& e) {
                    std::lock_guard guard(failuresLock);
                    failures.push_back(std::string("reader: ") + e.what());
                }
            });
        // The threads refer to the barrier of this round, so they must be finished before it goes
        // out of scope.
        for (auto& t : threads) t.join();
    }
    // No lock is needed any more, as all threads have been joined.
    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_EQ(tornReads.load(), 0);
    DataTest::TRawDb db(path);
    EXPECT_EQ(db.Count("SELECT COUNT(*) FROM T"), std::int64_t{Writers} * Rounds * RowsEach);
    EXPECT_EQ(std::get<std::string>(db.Rows("PRAGMA integrity_check").at(0).at(0)), "ok");
}

// Waiting writers go in arrival order, and a wait fails only when one holder keeps the turn for
// longer than the busy timeout: a queue of writers that each finish within it all get through,
// however long the queue waits in all.
TEST_F(ConnectionTest, QueuedWritersEachFinishingWithinTheTimeoutAllGetTheirTurnInOrder) {
    DataTest::TRawDb(path).Exec("CREATE TABLE T (Writer INTEGER)");
    constexpr int Writers = 4;
    std::mutex orderLock;
    std::vector<int> order;
    // Each writer has its own slot, so no lock is needed; the vector must not change size while
    // the threads run.
    std::vector<std::string> failures(Writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < Writers; ++w) {
        threads.emplace_back([&, w] {
            TFDConnection c;
            c.Params.SetValue("Database", path);
            // Longer than one turn of 800 ms but shorter than the three turns before the last
            // writer's, about 2400 ms. A timeout counted over the whole wait would therefore fail
            // the last writer.
            c.BusyTimeout = std::chrono::milliseconds(1500);
            try {
                TFDTransaction tx = c.StartTransaction();
                c.ExecSQL("INSERT INTO T VALUES (" + std::to_string(w) + ")");
                tx.Commit();
                {
                    // Noted while this connection still holds the turn, so the next writer cannot
                    // get its entry in first.
                    std::lock_guard guard(orderLock);
                    order.push_back(w);
                }
                // The connection c is declared outside the try block and stays open during the
                // sleep; the commit alone does not pass the turn on.
                std::this_thread::sleep_for(std::chrono::milliseconds(800)); // holds the turn
            } catch (const std::exception& e) {
                failures[static_cast<std::size_t>(w)] = e.what();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // arrives after the one before
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<std::string>(Writers)) << "the last waited some 2.4 s in all";
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// The turn is held until the connection closes (its exclusive lock lasts that long); a writer
// that cannot have it within its busy timeout fails like SQLite does, and gets it once free.
TEST_F(ConnectionTest, WriterWaitingLongerThanTheBusyTimeoutFailsAsLocked) {
    DataTest::TRawDb(path).Exec("CREATE TABLE T (X INTEGER)");
    TFDConnection first;
    first.Params.SetValue("Database", path);
    // The commit below ends the transaction but not the turn, as first stays open.
    TFDTransaction tx = first.StartTransaction();
    first.ExecSQL("INSERT INTO T VALUES (1)");
    tx.Commit();

    // Replaces the path from SetUp. Both spellings must lead to the same turn, or the two writers
    // would not know of each other.
    Attach(connection, (temp / "." / "test.sdb").string()); // another spelling of the same file
    connection.BusyTimeout = std::chrono::milliseconds(100);
    EXPECT_EQ(DataTest::MessageOf<EFDDBEngineException>([&] { connection.StartTransaction(); }),
              "database is locked");
    // However often the wait is retried inside, the caller's handler hears of it once.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(connection.Connected()) << "a writer without its turn never touches the file";

    first.Close();
    // The same connection object that was refused tries again, and its handlers and timeout still
    // apply.
    TFDTransaction second = connection.StartTransaction();
    connection.ExecSQL("INSERT INTO T VALUES (2)");
    second.Commit();
    // Closed first, so that the raw connection can read the count.
    connection.Close();
    EXPECT_EQ(DataTest::TRawDb(path).Count("SELECT COUNT(*) FROM T"), 2);
}
