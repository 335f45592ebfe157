// Writing deltas to tables: statement forms, row location by key, one row per change, row
// errors collected, column names checked against the table, errors that end the application.
#include <algorithm>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FireDAC.JSON.h"
#include "DataTestSupport.h"

using namespace FireDAC;
using ::testing::HasSubstr;

namespace {

using I = std::int64_t;
using S = std::string;

// Fixture that gives each test a new database file with small tables. Changes go in through the
// connection under test, and results are read back through a separate raw connection. Row errors
// are found in the applier's Errors(), while errors raised on the connection land in reported, so
// a test can tell the two apart.
class ApplyUpdatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = temp / "apply.sdb";
        // Each table stands for one way of finding a row: Item by a single integer key with a
        // second unique column, Pair by two columns and without a rowid, NoKey by nothing at all.
        // Gen has a column that cannot be written.
        DataTest::TRawDb(path).Exec(
            "CREATE TABLE Item (ID INTEGER PRIMARY KEY, Name TEXT NOT NULL UNIQUE, Qty INTEGER, Note TEXT);"
            "INSERT INTO Item VALUES (1, 'one', 10, 'n1'), (2, 'two', 20, 'n2'), (3, 'three', 30, NULL);"
            "CREATE TABLE Pair (A INTEGER, B TEXT, V TEXT, PRIMARY KEY (A, B)) WITHOUT ROWID;"
            "INSERT INTO Pair VALUES (1, 'x', 'v1'), (1, 'y', 'v2');"
            "CREATE TABLE NoKey (X INTEGER, Y TEXT);"
            "INSERT INTO NoKey VALUES (1, 'a');"
            "CREATE TABLE Gen (ID INTEGER PRIMARY KEY, A INTEGER, B INTEGER GENERATED ALWAYS AS (A * 2));");
        connection.Params.SetValue("Database", path);
        // Collects the messages of errors raised through the connection. Tests expect it to stay
        // empty when rows fail individually.
        connection.OnError = [this](TFDConnection&, TFDComponent*, const EFDException* e) {
            reported.emplace_back(e->what());
        };
    }

    // Builds columns that differ in nothing but their name, so the tests exercise matching by
    // name. The order of the names must be that of the values in the rows appended later.
    static TFDTableMeta Meta(std::initializer_list<const char*> names) {
        TFDTableMeta meta;
        for (const char* n : names) meta.Columns.push_back({n, "", true, false, true});
        return meta;
    }

    // Applies one delta named "D" with the given select command.
    std::size_t Apply(TFDDelta delta, const std::string& select) {
        TFDJSONDeltas deltas;
        deltas.Add("D", std::move(delta));
        // A new applier per call means Errors() covers the latest Apply alone. It is stored before
        // ApplyUpdates runs.
        apply = std::make_unique<TFDJSONDeltasApplyUpdates>(deltas);
        // The result is the number of rows that failed. An error that ends the whole application
        // arrives as an exception instead, and no count is returned.
        const std::size_t failed = apply->ApplyUpdates("D", connection, select);
        holder = std::move(deltas);
        return failed;
    }

    // Reads through another connection, so what it returns has been committed to the file and is
    // not just visible inside the tested connection.
    std::vector<TFDRow> Rows(const std::string& sql) {
        connection.Close(); // releases the exclusive lock
        return DataTest::TRawDb(path).Rows(sql);
    }

    // Members are destroyed in reverse order, so the folder, declared first, outlives the
    // connection that has a file open in it.
    DataTest::TTempFolder temp;
    std::string path;
    TFDConnection connection;
    TFDJSONDeltas holder;
    std::unique_ptr<TFDJSONDeltasApplyUpdates> apply;
    std::vector<std::string> reported;
};

} // namespace

TEST_F(ApplyUpdatesTest, ChangesAreWrittenInChangeLogOrder) {
    TFDDelta delta(Meta({"ID", "Name", "Qty", "Note"}));
    delta.AppendInsert({I{4}, S("four"), I{40}, std::monostate{}});
    // Works on the row inserted just before, so it finds nothing unless the insert has already
    // been written.
    delta.AppendModify({I{4}, S("four"), I{40}, std::monostate{}}, {I{4}, S("FOUR"), I{41}, std::monostate{}});
    delta.AppendDelete({I{1}, S("one"), I{10}, S("n1")});
    // Name is unique: renaming 2 to 'one' only works after 1 is deleted.
    delta.AppendModify({I{2}, S("two"), I{20}, S("n2")}, {I{2}, S("one"), I{20}, S("n2")});
    // The key itself changes from 3 to 30. The row has to be searched with the original key and
    // the new one written as a value; searching for 30 would affect no row.
    delta.AppendModify({I{3}, S("three"), I{30}, std::monostate{}}, {I{30}, S("three"), I{30}, std::monostate{}});
    EXPECT_EQ(Apply(std::move(delta), "SELECT * FROM Item"), 0u) << apply->Errors().Text();
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT * FROM Item ORDER BY ID"), {
                                       {I{2}, S("one"), I{20}, S("n2")},
                                       {I{4}, S("FOUR"), I{41}, std::monostate{}},
                                       {I{30}, S("three"), I{30}, std::monostate{}}, // key changed, found by original
                                   }));
    EXPECT_TRUE(reported.empty());
}

TEST_F(ApplyUpdatesTest, UpdatesSetOnlyTheChangedColumnsAndFindRowsByKeyOnly) {
    // Another writer changed Qty and Note since the client read the row.
    DataTest::TRawDb(path).Exec("UPDATE Item SET Qty = 99, Note = 'theirs' WHERE ID = 1");
    TFDDelta delta(Meta({"ID", "Name", "Qty", "Note"}));
    // Name is the one value that differs between the two rows, so it alone is written. The
    // original Qty of 10 no longer matches the stored 99, yet the row is still found, because the
    // non-key originals are not compared. The other writer's Qty and Note therefore survive.
    delta.AppendModify({I{1}, S("one"), I{10}, S("n1")}, {I{1}, S("uno"), I{10}, S("n1")});
    EXPECT_EQ(Apply(std::move(delta), "SELECT * FROM Item"), 0u) << apply->Errors().Text();
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT * FROM Item WHERE ID = 1"), {{I{1}, S("uno"), I{99}, S("theirs")}}));
}

// Both rows have A = 1, so a search by the first key column alone would hit two rows. Changing one
// and deleting the other shows that B takes part in the search.
TEST_F(ApplyUpdatesTest, CompositeKeysLocateRows) {
    TFDDelta delta(Meta({"A", "B", "V"}));
    delta.AppendModify({I{1}, S("y"), S("v2")}, {I{1}, S("y"), S("changed")});
    delta.AppendDelete({I{1}, S("x"), S("v1")});
    EXPECT_EQ(Apply(std::move(delta), "SELECT * FROM Pair"), 0u) << apply->Errors().Text();
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT * FROM Pair"), {{I{1}, S("y"), S("changed")}}));
}

TEST_F(ApplyUpdatesTest, FailingRowsAreRecordedAndTheOthersWritten) {
    TFDDelta delta(Meta({"ID", "Name", "Qty", "Note"}));
    delta.AppendInsert({I{4}, S("four"), I{40}, std::monostate{}});
    delta.AppendInsert({I{5}, S("one"), I{50}, std::monostate{}}); // Name not unique
    // No row has the key 77, which is no error for SQLite: the statement succeeds and affects 0
    // rows. The applier has to check the affected count to report it, and the same goes for the
    // delete below.
    delta.AppendModify({I{77}, S("x"), I{0}, std::monostate{}}, {I{77}, S("y"), I{0}, std::monostate{}});
    delta.AppendDelete({I{78}, S("x"), I{0}, std::monostate{}});
    delta.AppendInsert({I{6}, S("six"), I{60}, std::monostate{}});
    EXPECT_EQ(Apply(std::move(delta), "SELECT * FROM Item"), 3u);
    // An entry is the exception's class name, a space and its message, in the order of the
    // changes. Failures reported by the engine carry a different class from those the applier
    // detects itself.
    EXPECT_EQ(apply->Errors().Entries(), std::vector<std::string>({
        "EFDDBEngineException UNIQUE constraint failed: Item.Name",
        "EFDException The update of a row of table \"Item\" affected 0 rows instead of 1 (row not found by its key)",
        "EFDException The delete of a row of table \"Item\" affected 0 rows instead of 1 (row not found by its key)",
    }));
    // Each entry ends with a line break, the last one included.
    EXPECT_EQ(apply->Errors().Text(), apply->Errors().Entries()[0] + "\r\n" + apply->Errors().Entries()[1] +
                                          "\r\n" + apply->Errors().Entries()[2] + "\r\n");
    EXPECT_TRUE(reported.empty()) << "row errors are collected, not raised";
    // The three rows from the setup plus 4 and 6. Row 6 comes after the failures, so a failing row
    // does not stop the ones behind it.
    EXPECT_EQ(Rows("SELECT ID FROM Item ORDER BY ID").size(), 5u);
}

TEST_F(ApplyUpdatesTest, ColumnNamesAreCheckedAgainstTheTable) {
    // Placed between double quotes in a statement, this name would close the identifier early and
    // continue as SQL. It must be compared with the table's columns before any statement is built
    // from it.
    const std::string hostile = "Note\" = 'x'; DROP TABLE Item; --";
    TFDDelta delta(Meta({"id", "NAME", "Qty", hostile.c_str()}));
    // An insert writes every column, so it fails on the unknown one.
    delta.AppendInsert({I{4}, S("four"), I{40}, S("x")});
    // An update of known columns works: column names match without regard to case.
    delta.AppendModify({I{1}, S("one"), I{10}, S("n1")}, {I{1}, S("one"), I{11}, S("n1")});
    // An update of the unknown column fails.
    delta.AppendModify({I{2}, S("two"), I{20}, S("n2")}, {I{2}, S("two"), I{20}, S("hacked")});
    EXPECT_EQ(Apply(std::move(delta), "SELECT * FROM Item"), 2u);
    const std::string entry = "EFDException Column \"" + hostile + "\" is not a column of table \"Item\"";
    EXPECT_EQ(apply->Errors().Entries(), std::vector<std::string>({entry, entry}));
    // Row 1 has its new Qty of 11, row 2 is untouched and row 4 was not inserted. That the query
    // works at all shows the table still exists.
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT ID, Qty, Note FROM Item ORDER BY ID"),
                                   {{I{1}, I{11}, S("n1")}, {I{2}, I{20}, S("n2")}, {I{3}, I{30}, std::monostate{}}}));
}

// These refusals are row errors: each counts as one failed row and leaves an entry, and nothing is
// thrown to the caller.
TEST_F(ApplyUpdatesTest, RowsThatCannotBeWrittenByKeyOrColumnAreRefused) {
    struct Case {
        const char* name;
        TFDTableMeta meta;
        const char* select;
        TFDChange change;
        const char* entry;
    };
    // Builds a modification by hand, with one flag per column telling whether its value differs.
    // From {"one", 10} to {"one", 12} the flags are false, true. Both rows must have the same
    // length, since one index reads both.
    auto modify = [](TFDRow original, TFDRow current) {
        TFDChange c{TFDChangeKind::Modified, original, current, {}};
        for (std::size_t i = 0; i < original.size(); ++i) c.Changed.push_back(!SameValue(original[i], current[i]));
        return c;
    };
    // The generated column is refused even though the given 4 is what A * 2 yields for A = 2. In
    // the last case "Name" and "name" are the same column because case is ignored, and the message
    // uses the table's spelling.
    const Case cases[] = {
        {"update without primary key", Meta({"X", "Y"}), "SELECT * FROM NoKey",
         modify({I{1}, S("a")}, {I{1}, S("b")}),
         "EFDException Table \"NoKey\" has no primary key: its rows cannot be updated or deleted by key"},
        {"delete without primary key", Meta({"X", "Y"}), "SELECT * FROM NoKey",
         TFDChange{TFDChangeKind::Deleted, {I{1}, S("a")}, {}, {}},
         "EFDException Table \"NoKey\" has no primary key: its rows cannot be updated or deleted by key"},
        {"key column missing from the delta", Meta({"Name", "Qty"}), "SELECT * FROM Item",
         modify({S("one"), I{10}}, {S("one"), I{12}}),
         "EFDException The delta has no column for key column \"ID\" of table \"Item\""},
        {"generated column", Meta({"ID", "A", "B"}), "SELECT * FROM Gen",
         TFDChange{TFDChangeKind::Inserted, {}, {I{1}, I{2}, I{4}}, {}},
         "EFDException Column \"B\" of table \"Gen\" is generated and cannot be written"},
        {"column twice", Meta({"ID", "Name", "name"}), "SELECT * FROM Item",
         TFDChange{TFDChangeKind::Inserted, {}, {I{9}, S("a"), S("b")}, {}},
         "EFDException Column \"Name\" of table \"Item\" appears more than once in the delta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TFDDelta delta(c.meta);
        // The change is pushed directly, so one loop can run modifications, deletes and inserts
        // alike.
        delta.Changes.push_back(c.change);
        EXPECT_EQ(Apply(std::move(delta), c.select), 1u);
        EXPECT_EQ(apply->Errors().Entries(), std::vector<std::string>({c.entry}));
    }
    // Inserts into a table without a key are fine.
    TFDDelta insert(Meta({"X", "Y"}));
    // An insert has no row to find, so the missing key does not matter here.
    insert.AppendInsert({I{2}, S("b")});
    EXPECT_EQ(Apply(std::move(insert), "SELECT * FROM NoKey"), 0u);
    EXPECT_EQ(Rows("SELECT * FROM NoKey").size(), 2u);
}

TEST_F(ApplyUpdatesTest, NamesAreLookedUpWithoutRegardToCaseFirstMatchFirst) {
    TFDJSONDeltas deltas;
    TFDDelta first(Meta({"ID", "Name"}));
    first.AppendInsert({I{4}, S("first")});
    TFDDelta second(Meta({"ID", "Name"}));
    second.AppendInsert({I{5}, S("second")});
    deltas.Add("item", std::move(first));
    deltas.Add("ITEM", std::move(second));
    TFDJSONDeltasApplyUpdates apply(deltas);
    // Both "item" and "ITEM" match the requested "Item". The one added first is applied and the
    // other is left alone, so row 5 must not appear below.
    EXPECT_EQ(apply.ApplyUpdates("Item", connection, "SELECT * FROM Item"), 0u);
    // An unknown name is a mistake of the caller and not of a row, so it is thrown, with the
    // requested name in the message.
    EXPECT_THAT(DataTest::MessageOf<EArgumentOutOfRangeException>(
                    [&] { apply.ApplyUpdates("Products", connection, "SELECT * FROM Item"); }),
                HasSubstr("\"Products\""));
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT Name FROM Item WHERE ID > 3"), {{S("first")}}));
}

TEST_F(ApplyUpdatesTest, SelectCommandMustReadOneTable) {
    TFDDelta delta(Meta({"ID"}));
    delta.AppendDelete({I{1}});
    // The table to write to is taken from the select command. With a join there is no single
    // target, so the call fails as a whole and the error also reaches OnError.
    EXPECT_THROW(Apply(std::move(delta), "SELECT Item.ID, Pair.V FROM Item JOIN Pair ON Pair.A = Item.ID"), EFDException);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_THAT(reported[0], HasSubstr("does not read exactly one table"));

    TFDDelta missing(Meta({"ID"}));
    missing.AppendDelete({I{1}});
    // Here SQLite itself rejects the select command, so the exception is the engine's and its
    // message is passed on unchanged.
    EXPECT_THROW(Apply(std::move(missing), "SELECT * FROM Missing"), EFDDBEngineException);
    EXPECT_EQ(reported.back(), "no such table: Missing");
}

TEST_F(ApplyUpdatesTest, AnErrorThatEndsTheTransactionEndsTheApplication) {
    // RAISE(ROLLBACK) undoes the whole transaction: no savepoint is left to roll back to.
    DataTest::TRawDb(path).Exec(
        "CREATE TRIGGER NoBig BEFORE INSERT ON Item WHEN NEW.Qty > 1000 "
        "BEGIN SELECT RAISE(ROLLBACK, 'quantity too large'); END;");
    TFDDelta delta(Meta({"ID", "Name", "Qty"}));
    delta.AppendInsert({I{4}, S("four"), I{40}});
    // Qty 5000 fires the trigger. Row 4, written successfully before it, is undone too. Continuing
    // with row 6 would write it outside the transaction the caller opened, so the application has
    // to stop here.
    delta.AppendInsert({I{5}, S("five"), I{5000}});
    delta.AppendInsert({I{6}, S("six"), I{60}});
    {
        // The block ends the transaction object before Rows closes the connection. By then SQLite
        // has already ended the transaction underneath it.
        TFDTransaction tx = connection.StartTransaction();
        EXPECT_THROW(Apply(std::move(delta), "SELECT * FROM Item"), EFDDBEngineException);
        EXPECT_FALSE(connection.InTransaction());
    }
    // One message exactly: the error is raised once and not repeated for the rows that were not
    // attempted.
    EXPECT_EQ(reported, std::vector<std::string>({"quantity too large"}));
    EXPECT_EQ(Rows("SELECT ID FROM Item").size(), 3u) << "nothing of the application is left";
}

TEST_F(ApplyUpdatesTest, AnInsertGivingSomeColumnsLeavesTheOthersToTheirDefault) {
    DataTest::TRawDb(path).Exec(
        "CREATE TABLE Def (ID INTEGER PRIMARY KEY, Name TEXT NOT NULL DEFAULT 'unnamed', "
        "Created TEXT NOT NULL DEFAULT 'today', Qty INTEGER)");
    TFDDelta delta(Meta({"ID", "Name", "Created", "Qty"}));
    // The second list tells which columns the insert gives. Only Name is given, so the ID is
    // assigned (1 in the empty table) and Created takes its default, although both hold NULL in
    // the value list.
    delta.AppendInsert({std::monostate{}, S("given"), std::monostate{}, std::monostate{}}, {false, true, false, false});
    delta.AppendInsert({I{10}, std::monostate{}, std::monostate{}, I{5}}, {true, false, false, true});
    // No column is given at all, which still has to produce a row. Its ID is 11, one above the 10
    // inserted before it.
    delta.AppendInsert({std::monostate{}, std::monostate{}, std::monostate{}, std::monostate{}}, {false, false, false, false});
    // A column that no insert gives is not looked at, even when the table has no such column.
    TFDDelta other(Meta({"ID", "Missing"}));
    other.AppendInsert({I{20}, S("x")}, {true, false});
    // Giving a column explicitly still writes it, NULL included.
    delta.AppendInsert({I{30}, S("n"), std::monostate{}, std::monostate{}}, {true, true, true, false});
    // The one failure is row 30: its Created is given as NULL, so the default does not step in and
    // the NOT NULL rule applies.
    EXPECT_EQ(Apply(std::move(delta), "SELECT * FROM Def"), 1u);
    // Has to be read before the next Apply, which replaces the applier and its errors.
    EXPECT_THAT(apply->Errors().Text(), HasSubstr("NOT NULL constraint failed: Def.Created"));
    EXPECT_EQ(Apply(std::move(other), "SELECT * FROM Def"), 0u);
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT * FROM Def ORDER BY ID"),
                                   {{I{1}, S("given"), S("today"), std::monostate{}},
                                    {I{10}, S("unnamed"), S("today"), I{5}},
                                    {I{11}, S("unnamed"), S("today"), std::monostate{}},
                                    {I{20}, S("unnamed"), S("today"), std::monostate{}}}));
}

TEST_F(ApplyUpdatesTest, TextThatIsNotUtf8IsWrittenAndKeptByteForByte) {
    // The single byte FC is not valid UTF-8. The explicit length of 7 matches the bytes 4D FC 6E
    // 63 68 65 6E checked below.
    const S munich("M\xFCnchen", 7);
    // The cast keeps the bytes and changes just the type to text, so the row starts out holding
    // text that is not UTF-8.
    DataTest::TRawDb(path).Exec("INSERT INTO Item VALUES (4, 'four', 40, CAST(x'4DFC6E6368656E' AS TEXT))");
    TFDDelta delta(Meta({"ID", "Name", "Qty", "Note"}));
    // Another column of that row changes; the original values (with the text) travel along.
    delta.AppendModify({I{4}, S("four"), I{40}, munich}, {I{4}, S("four"), I{41}, munich});
    delta.AppendInsert({I{5}, S("\xE9t\xE9"), I{50}, munich});
    // A row found by a key holding such text.
    TFDDelta pair(Meta({"A", "B", "V"}));
    pair.AppendInsert({I{2}, munich, S("v")});
    // The key value must be bound with exactly the stored bytes. Any replacement of FC on the way
    // would find no row, and the change would count as failed.
    pair.AppendModify({I{2}, munich, S("v")}, {I{2}, munich, S("w")});
    TFDJSONDeltas deltas;
    deltas.Add("D", std::move(delta));
    deltas.Add("P", std::move(pair));
    // Through the transfer form, as the service receives it.
    const TFDJSONDeltas received = DeltasFromJSON(DeltasToJSON(deltas));
    TFDJSONDeltasApplyUpdates applier(received);
    EXPECT_EQ(applier.ApplyUpdates("D", connection, "SELECT * FROM Item"), 0u);
    EXPECT_EQ(applier.ApplyUpdates("P", connection, "SELECT * FROM Pair"), 0u);
    // typeof shows that the value was not turned into a blob, and hex shows its bytes regardless
    // of how text is decoded when read.
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT ID, Name, Qty, Note, typeof(Note), hex(Note) FROM Item WHERE ID > 3"),
                                   {{I{4}, S("four"), I{41}, munich, S("text"), S("4DFC6E6368656E")},
                                    {I{5}, S("\xE9t\xE9"), I{50}, munich, S("text"), S("4DFC6E6368656E")}}));
    EXPECT_TRUE(DataTest::SameRows(Rows("SELECT hex(B), V FROM Pair WHERE A = 2"), {{S("4DFC6E6368656E"), S("w")}}));
}

// What OnRowApplied is told about an inserted row is the row as stored: the values SQLite kept
// after its type conversions, a rowid it assigned, a default, a trigger's change or a
// generated value -- whether the writer knows the row from the values it bound or reads it back.
TEST_F(ApplyUpdatesTest, AnInsertIsReportedAsStored) {
    // Row 41 makes 42 the next assigned ID. F has integer affinity, because SQLite looks for "INT"
    // in the type name and finds it in "POINT". In Legacy and Quirk the key is no alias of the
    // rowid, so NULL stays NULL. Trig changes the row after the insert, and Rep replaces a NULL
    // with its default.
    DataTest::TRawDb(path).Exec(
        "CREATE TABLE Aff (ID INTEGER PRIMARY KEY, I INTEGER, T TEXT, R REAL, N NUMERIC, B BLOB, X, F FLOATING POINT);"
        "CREATE TABLE Legacy (K INT PRIMARY KEY, V TEXT);"
        "CREATE TABLE Quirk (K INTEGER PRIMARY KEY DESC, V TEXT);"
        "CREATE TABLE Trig (ID INTEGER PRIMARY KEY, V TEXT);"
        "CREATE TRIGGER Shout AFTER INSERT ON Trig BEGIN UPDATE Trig SET V = upper(NEW.V) WHERE ID = NEW.ID; END;"
        "CREATE TABLE Rep (ID INTEGER PRIMARY KEY, V TEXT NOT NULL ON CONFLICT REPLACE DEFAULT 'dflt');"
        "INSERT INTO Aff (ID) VALUES (41);");
    const TFDValue null = std::monostate{};
    // The zero byte checks that the blob is carried by length and not cut short.
    const TFDValue blob = TBytes{0x00, 0xFF};
    // SQLite stores NaN as NULL, so the reported value must be NULL as well.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct TCase {
        const char* table;
        std::vector<const char*> columns;
        TFDRow values;
        const char* stored; // selects the row as stored
    } cases[] = {
        // Stored as given; the rowid is assigned.
        {"Aff", {"ID", "I", "T", "R", "N", "B", "X", "F"},
         {null, I{5}, S("t\"\\\n"), 1.5, I{7}, blob, S("x"), I{3}}, "SELECT * FROM Aff WHERE ID = 42"},
        // Converted by affinity: text to integer, integer to text and to real, numeric text.
        {"Aff", {"ID", "I", "T", "R", "N", "B", "X", "F"},
         {I{100}, S("42"), I{12}, I{3}, S("1.0e3"), 1.5, 2.0, 2.5}, "SELECT * FROM Aff WHERE ID = 100"},
        // Negative zero and NaN in a REAL column, text in a NUMERIC one, NULLs.
        {"Aff", {"ID", "I", "T", "R", "N", "B", "X", "F"},
         {I{101}, null, null, -0.0, S("abc"), null, nan, S("7")}, "SELECT * FROM Aff WHERE ID = 101"},
        // Given in another column order.
        {"Aff", {"T", "ID", "R", "I", "N", "B", "X", "F"},
         {S("o"), I{102}, 0.25, I{1}, I{2}, blob, null, 1e300}, "SELECT * FROM Aff WHERE ID = 102"},
        // A key that is not the rowid keeps its NULL.
        {"Legacy", {"K", "V"}, {null, S("v")}, "SELECT * FROM Legacy"},
        {"Quirk", {"K", "V"}, {null, S("v")}, "SELECT * FROM Quirk"},
        {"Trig", {"ID", "V"}, {null, S("abc")}, "SELECT * FROM Trig"},
        {"Rep", {"ID", "V"}, {null, null}, "SELECT * FROM Rep"},
        {"Gen", {"ID", "A"}, {null, I{4}}, "SELECT * FROM Gen"},
        {"Pair", {"A", "B", "V"}, {I{2}, S("z"), S("w")}, "SELECT * FROM Pair WHERE A = 2"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.stored);
        TFDTableMeta meta;
        for (const char* n : c.columns) meta.Columns.push_back({n, "", true, false, true});
        TFDDelta delta(meta);
        delta.AppendInsert(c.values);
        TFDJSONDeltas deltas;
        deltas.Add("D", std::move(delta));
        TFDJSONDeltasApplyUpdates applier(deltas);
        std::vector<std::string> told;
        // The row is turned into text inside the callback, so the test holds on to none of the
        // pointers it was handed.
        applier.OnRowApplied = [&](const TFDAppliedRow& row) {
            // Writes the listed columns as a JSON object in the order of the index list, so a
            // wrong order fails the comparison just as a wrong value does.
            const auto json = [&](std::span<const std::size_t> columns, const TFDRowRefs* values) {
                std::string out = "{";
                for (std::size_t k : columns)
                    out += (out.size() > 1 ? ",\"" : "\"") + row.ColumnNames[k] + "\":" + ValueJSON(*values->at(k));
                return out + "}";
            };
            // Three parts: the key, a marker if there was a row before, and the changed columns.
            // An insert has no row before, so the middle part must be empty. If the callback is
            // never called, told stays empty and the comparison fails.
            told = {json(row.KeyColumns, row.After), row.Before ? "a row before" : "", json(row.ChangedColumns, row.After)};
        };
        ASSERT_EQ(applier.ApplyUpdates("D", connection, std::string("SELECT * FROM ") + c.table), 0u)
            << applier.Errors().Text();
        // Gives up the exclusive lock, without which the raw connection could not read the file.
        connection.Close();

        // The expectation, from the row read back with the table's own column names and order.
        DataTest::TRawDb raw(path);
        // table_xinfo also lists generated columns, which table_info leaves out, so B of Gen is
        // expected too. pk is the column's position in the primary key counted from 1, or 0
        // outside it.
        const std::vector<TFDRow> names = raw.Rows(std::string("SELECT name, pk FROM pragma_table_xinfo('") + c.table + "')");
        const std::vector<TFDRow> stored = raw.Rows(c.stored);
        ASSERT_EQ(stored.size(), 1u);
        std::string values = "{", key = "{";
        std::vector<std::pair<I, std::string>> keyMembers;
        for (std::size_t k = 0; k < names.size(); ++k) {
            // Pairs a name with a value by position, which works because SELECT * returns the
            // columns in table order.
            const std::string member = "\"" + std::get<S>(names[k][0]) + "\":" + ValueJSON(stored[0][k]);
            values += (k ? "," : "") + member;
            if (std::get<I>(names[k][1]) > 0) keyMembers.emplace_back(std::get<I>(names[k][1]), member);
        }
        // Sorts by position in the key, the first member of each pair, so the expected key follows
        // the key's order and not the table's.
        std::sort(keyMembers.begin(), keyMembers.end());
        for (std::size_t k = 0; k < keyMembers.size(); ++k) key += (k ? "," : "") + keyMembers[k].second;
        // An insert reports its columns in table order, however the delta ordered them and even if
        // it left some out. For Gen, given just A = 4, that is {"ID":1,"A":4,"B":8} with the key
        // {"ID":1}.
        EXPECT_EQ(told, (std::vector<std::string>{key + "}", "", values + "}"}));
    }
}
