// TServerMethods1 on real database files made by the demo generator: member names and rows of
// the read operations, connect and error log lines, and change application with its fixed
// order, row errors, one transaction, and a locked database.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

#include "DataTestSupport.h"
#include "LoggerProConfig.h"
#include "ServerMethodsUnit1.h"
#include "Utils.LicManSettings.h"
#include "FireDAC.JSON.h"

using namespace FireDAC;
using LoggerPro::TLogType;
using ServerMethodsUnit1::TServerMethods1;
using ::testing::HasSubstr;

namespace {

using I = std::int64_t;
using S = std::string;

// Keeps each log line in memory so a test can compare what was logged with an expected list. Log
// and Lines take the same mutex, and Lines returns a copy, so a result already fetched does not
// change when later calls append.
class TRecordingWriter : public LoggerPro::ILogWriter {
public:
    struct TLine {
        TLogType level;
        std::string message;
        std::string tag;
        // Lets whole line lists be compared with EXPECT_EQ, which then checks level, text, tag and
        // order in one step.
        bool operator==(const TLine&) const = default;
    };
    void Log(TLogType level, std::string_view message, std::string_view tag) override {
        std::lock_guard lock(mutex_);
        // The views need to be valid only during the call, so the text is copied into strings that
        // the list owns.
        lines_.push_back({level, std::string(message), std::string(tag)});
    }
    std::vector<TLine> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<TLine> lines_;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// the writer. Without it a failed comparison would not show readable lines.
void PrintTo(const TRecordingWriter::TLine& line, std::ostream* os) {
    *os << "[" << static_cast<int>(line.level) << "] " << line.message << " [" << line.tag << "]";
}

const std::string Tag = "TServerMethods1";

// Each test works on its own copy of one demo database that is generated once for the suite. The
// database name and the log writer are process-wide, so SetUp swaps them and TearDown puts the
// previous ones back.
class ServerMethodsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suiteFolder = new DataTest::TTempFolder;
        // Tests below count on exactly 12 licences, so changing that argument means changing their
        // expected numbers too.
        DataTest::MakeDemoDb(*suiteFolder / "demo.sdb", 12, 2);
    }
    static void TearDownTestSuite() {
        delete suiteFolder;
        suiteFolder = nullptr;
    }

    void SetUp() override {
        path = temp / "licences.sdb";
        // The copy lets a test change or lock its database without touching the shared file that
        // the next test starts from.
        std::filesystem::copy_file(*suiteFolder / "demo.sdb", path);
        savedDatabase = Utils::LicManSettings::DataBaseName;
        Utils::LicManSettings::DataBaseName = path;
        // The call hands back the writer that was active before, which is kept for TearDown.
        savedWriter = LoggerProConfig::ReplaceLogWriter(log);
    }
    void TearDown() override {
        LoggerProConfig::ReplaceLogWriter(savedWriter);
        Utils::LicManSettings::DataBaseName = savedDatabase;
    }

    using TRead = std::function<TFDJSONDataSets(TServerMethods1&)>;

    // One call as the application server makes it: new module, operation, conversion, end.
    boost::json::object Call(const TRead& read, std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(10000)) {
        // The module has to outlive the conversion below. The read only prepares the data sets,
        // and the rows are fetched through the module's connection inside DataSetsToJSON.
        TServerMethods1 module;
        // Set before the read, because the connection opens at the first database access and a
        // lock may already have to be waited for then.
        module.Connection.BusyTimeout = busyTimeout;
        TFDJSONDataSets list = read(module);
        return DataSetsToJSON(list);
    }

    // Runs one change application in its own module, which is destroyed on return and also when an
    // exception leaves. The exception itself passes through to the test.
    void Apply(const TFDJSONDeltas& deltas, std::chrono::milliseconds busyTimeout = std::chrono::milliseconds(10000)) {
        TServerMethods1 module;
        module.Connection.BusyTimeout = busyTimeout;
        module.ApplyChangesLicenseStats(deltas);
    }

    // A table as the administration client receives it.
    TFDMemTable Read(const TRead& read) {
        // The table makes the full trip through JSON, so tests see the types and metadata that
        // survive the conversion. The pair's second part is the table; at(0) throws if the reply
        // has no member.
        return DataSetsFromJSON(Call(read)).at(0).second;
    }

    // Reads the file directly instead of through the module, which gives expected values that do
    // not depend on the code under test. It follows the current path, so a test that reassigns
    // path redirects it.
    std::vector<TFDRow> Raw(const std::string& sql) { return DataTest::TRawDb(path).Rows(sql); }

    // Every row of the five written tables.
    std::vector<std::vector<TFDRow>> Dump() {
        // The result is indexed by position: 0 License, 1 LicenseStat, 2 Settings, 3 Product, 4
        // Company. Tests use these numbers, so the table order must stay. Sorting by the first
        // column makes two dumps comparable row by row.
        std::vector<std::vector<TFDRow>> all;
        for (const char* table : {"License", "LicenseStat", "Settings", "Product", "Company"})
            all.push_back(Raw(std::string("SELECT * FROM ") + table + " ORDER BY 1"));
        return all;
    }

    // Gives the key of some existing licence; without ORDER BY it is not promised which one. It
    // throws if the table is empty or the value is not text.
    std::string SomeGuid() { return std::get<std::string>(Raw("SELECT LicenseGUID FROM License LIMIT 1").at(0).at(0)); }

    std::vector<TRecordingWriter::TLine> Lines() { return log->Lines(); }

    // Returns the texts of one level in logging order, and checks on the way that each of them
    // carries the expected tag. A wrong tag fails the test but the text is still returned.
    std::vector<std::string> Messages(TLogType level) {
        std::vector<std::string> out;
        for (const auto& line : Lines())
            if (line.level == level) {
                EXPECT_EQ(line.tag, Tag);
                out.push_back(line.message);
            }
        return out;
    }

    // Built from the current path, so it also fits after a test has switched to another file.
    std::string ConnectLine() const { return "ConnectionBeforeConnect: DataBase: " + path; }

    static DataTest::TTempFolder* suiteFolder;
    DataTest::TTempFolder temp;
    std::string path;
    std::string savedDatabase;
    // Shared with the logger. Some tests install a fresh one midway to drop the lines of their
    // preparatory reads; they ignore the writer handed back then, so savedWriter still holds the
    // one from before the test.
    std::shared_ptr<TRecordingWriter> log = std::make_shared<TRecordingWriter>();
    std::shared_ptr<LoggerPro::ILogWriter> savedWriter;
};

DataTest::TTempFolder* ServerMethodsTest::suiteFolder = nullptr;

// A change set as the client builds it: deltas over the metadata it received.
struct TChangeSet {
    TFDJSONDeltas deltas;
    // Adds an empty delta and returns it for appending rows. The tests finish appending before the
    // next Add, so none of them relies on the reference surviving a further insertion.
    TFDDelta& Add(const std::string& name, const TFDTableMeta& meta) { return deltas.Add(name, TFDDelta(meta)); }
};

} // namespace

TEST_F(ServerMethodsTest, ReadOperationsReturnOneMemberWithEveryRow) {
    const std::string guid = SomeGuid();
    struct Case {
        const char* member;
        TRead read;
        std::string sql;
        const char* table;
    };
    // The member name in the reply and the table name in the metadata are separate things:
    // "FDQueryLicenses" carries table "License" and "Products" carries "Product". The view has no
    // table to write to, hence the empty name.
    const Case cases[] = {
        {"FDQueryLicenses", [](TServerMethods1& m) { return m.GetLicenses(); }, "SELECT * FROM License", "License"},
        {"LicenseStat", [&](TServerMethods1& m) { return m.GetLicenseStats(guid); },
         "SELECT * FROM LicenseStat WHERE LicenseGUID = '" + guid + "'", "LicenseStat"},
        {"Settings", [](TServerMethods1& m) { return m.GetSettings(); }, "SELECT * FROM Settings", "Settings"},
        {"Products", [](TServerMethods1& m) { return m.GetProducts(); }, "SELECT * FROM Product", "Product"},
        {"Company", [](TServerMethods1& m) { return m.GetCompanies(); }, "SELECT * FROM Company", "Company"},
        {"LicenseView", [](TServerMethods1& m) { return m.GetLicenseView(); }, "SELECT * FROM LicenseView", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const boost::json::object json = Call(c.read);
        ASSERT_EQ(json.size(), 1u);
        ASSERT_TRUE(json.contains(c.member));
        const TFDMemTable table = DataSetsFromJSON(json).at(0).second;
        const std::vector<TFDRow> expected = Raw(c.sql);
        // Without this, two empty results would compare equal and the row check would prove
        // nothing.
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(DataTest::SameRows(table.Rows, expected));
        EXPECT_EQ(table.Meta.TableName, c.table);
    }
    const TFDMemTable licences = Read([](TServerMethods1& m) { return m.GetLicenses(); });
    // Pins the first and last column in full, so a reordered or dropped column at either end shows
    // up here.
    EXPECT_EQ(licences.Meta.Columns.at(0), (TFDColumn{"LicenseGUID", "TEXT", true, true, false}));
    EXPECT_EQ(licences.Meta.Columns.back(), (TFDColumn{"Signature", "BLOB", true, false, true}));
}

TEST_F(ServerMethodsTest, LicensesFirstAreTheFirstRowsOfTheLicencesListWithItsMetadata) {
    const boost::json::object allJson = Call([](TServerMethods1& m) { return m.GetLicenses(); });
    const TFDMemTable all = DataSetsFromJSON(allJson).at(0).second;
    ASSERT_EQ(all.Rows.size(), 12u);
    // Pairs of requested count and expected rows. Zero and -1 both give none, which matters
    // because SQLite takes a negative LIMIT as no limit. 13 is one more than exists and gives 12,
    // and the largest 64-bit value must not overflow on the way.
    const std::pair<std::int64_t, std::size_t> cases[] = {{0, 0}, {-1, 0}, {1, 1}, {5, 5}, {12, 12}, {13, 12},
                                                          {std::numeric_limits<std::int64_t>::max(), 12}};
    for (const auto& [count, rows] : cases) {
        SCOPED_TRACE(count);
        const boost::json::object json = Call([count](TServerMethods1& m) { return m.GetLicensesFirst(count); });
        ASSERT_TRUE(json.contains("FDQueryLicenses"));
        const TFDMemTable first = DataSetsFromJSON(json).at(0).second;
        EXPECT_EQ(first.Meta.TableName, all.Meta.TableName);
        EXPECT_EQ(first.Meta.Columns, all.Meta.Columns);
        // The expected rows are the front part of the full list in the same order: for a count of
        // 5, rows 0 to 4.
        EXPECT_EQ(first.Rows, std::vector<TFDRow>(all.Rows.begin(), all.Rows.begin() + static_cast<std::ptrdiff_t>(rows)));
    }
}

TEST_F(ServerMethodsTest, LicenseStatsOfAnUnknownLicenceHaveMetadataAndNoRows) {
    // The second value would match every row if it were pasted into the SQL text. The third starts
    // with an existing key, which with braces is 38 characters long, so it would match if the
    // argument were cut to that length.
    for (const std::string& aid : std::vector<std::string>{"{00000000-0000-0000-0000-000000000000}", "' OR 1=1 --",
                                  SomeGuid() + " and a much longer text than 38 characters"}) {
        const TFDMemTable stats = Read([&](TServerMethods1& m) { return m.GetLicenseStats(aid); });
        EXPECT_EQ(stats.Name, "LicenseStat");
        EXPECT_TRUE(stats.Rows.empty()) << aid;
        ASSERT_EQ(stats.Meta.Columns.size(), 7u);
        EXPECT_EQ(stats.Meta.Columns[1].Name, "LicenseGUID");
    }
}

TEST_F(ServerMethodsTest, TableColumnsNameEachColumnsDefaultAndOnlyTheTablesOfAChangeSet) {
    // The lower-case name checks that the table is found without regard to case; the expected rows
    // are read under "License".
    const TFDMemTable columns = Read([](TServerMethods1& m) { return m.GetTableColumns("license"); });
    EXPECT_EQ(columns.Name, "TableColumns");
    std::vector<std::string> names;
    for (const TFDColumn& c : columns.Meta.Columns) names.push_back(c.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Name", "Type", "NotNull", "DefaultValue", "PrimaryKey"}));
    // NOTNULL is a keyword in SQLite, so the column of that name has to be quoted.
    const std::vector<TFDRow> expected = Raw("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('License')");
    EXPECT_TRUE(DataTest::SameRows(columns.Rows, expected));
    ASSERT_EQ(columns.Rows.size(), 10u);
    // The default comes back as the text of its SQL expression, so Seats has the string "1" and
    // not the integer 1. IssuedOn has no default and gives an empty value, which is different from
    // an empty string.
    EXPECT_EQ(columns.Rows[4], (TFDRow{S("Seats"), S("INTEGER"), I(1), S("1"), I(0)}));
    EXPECT_EQ(columns.Rows[5], (TFDRow{S("IssuedOn"), S("TEXT"), I(1), TFDValue{}, I(0)}));

    // A view, SQLite's own schema table and a text that would break out of a quoted name: each has
    // to be refused by name, although the first two could be queried.
    for (const std::string& name : {std::string("LicenseView"), std::string("sqlite_schema"), std::string("') --")}) {
        SCOPED_TRACE(name);
        try {
            Call([&](TServerMethods1& m) { return m.GetTableColumns(name); });
            // Reached only if the call did not throw.
            ADD_FAILURE() << "no error";
        } catch (const EFDException& e) {
            EXPECT_THAT(e.what(), HasSubstr("Unknown table"));
        }
    }
}

TEST_F(ServerMethodsTest, EveryCallConnectsOnceAtItsFirstDatabaseAccess) {
    {
        TServerMethods1 module;
        EXPECT_FALSE(module.Connection.Connected());
        TFDJSONDataSets list = module.GetSettings();
        // No connect line yet shows that the read is lazy; the conversion in the next step opens
        // the connection.
        EXPECT_TRUE(Lines().empty()) << "the operation itself does not touch the database";
        DataSetsToJSON(list);
        EXPECT_TRUE(module.Connection.Connected());
    }
    Call([](TServerMethods1& m) { return m.GetCompanies(); });
    // One line for the module above and one for the Call, both on the same file. A second connect
    // within either of them would make a third line and fail the comparison.
    const std::vector<TRecordingWriter::TLine> expected(2, {TLogType::Info, ConnectLine(), Tag});
    EXPECT_EQ(Lines(), expected);
}

TEST_F(ServerMethodsTest, MissingDatabaseFileIsCreatedAndTheReadFails) {
    // Both path and the setting must change: Raw and ConnectLine use path, while the module opens
    // the configured name. TearDown restores the setting.
    path = temp / "missing.sdb";
    Utils::LicManSettings::DataBaseName = path;
    // SQLite creates a missing file when it opens it, so connecting succeeds and the failure comes
    // only with the query, as a missing table.
    EXPECT_EQ(DataTest::MessageOf<EFDDBEngineException>([&] { Call([](TServerMethods1& m) { return m.GetLicenses(); }); }),
              "no such table: License");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(Messages(TLogType::Info), std::vector<std::string>({ConnectLine()}));
    EXPECT_EQ(Messages(TLogType::Error), std::vector<std::string>({"ConnectionError: no such table: License"}));
    // The empty file is named once, as a warning; a table missing from a database that holds
    // others is no such case.
    const std::vector<std::string> warning{"ConnectionError: the database file " + path +
                                           " holds no tables; was it deleted or replaced by an empty file?"};
    EXPECT_EQ(Messages(TLogType::Warning), warning);
    // The file now holds one table, so the next read still fails for License but must not add a
    // second warning; the list below is therefore still one entry long.
    DataTest::TRawDb(path).Exec("CREATE TABLE Other (X INTEGER)");
    EXPECT_ANY_THROW(Call([](TServerMethods1& m) { return m.GetLicenses(); }));
    EXPECT_EQ(Messages(TLogType::Warning), warning);
}

TEST_F(ServerMethodsTest, ChangeSetIsAppliedToTheFiveTables) {
    const auto before = Dump();
    const std::string guid = "{11111111-2222-3333-4444-555555555555}";
    TChangeSet set;
    const TFDTableMeta licence = Read([](TServerMethods1& m) { return m.GetLicenses(); }).Meta;
    // One value for each of the ten License columns in table order; std::monostate stands for
    // NULL.
    TFDRow newLicence = {S(guid), I{1}, I{1}, S("NEW-KEY"), I{3}, S("2024-03-05"), std::monostate{}, I{1},
                         S("neu"), TBytes{1, 2, 3}};
    set.Add("License", licence).AppendInsert(newLicence);

    const TFDMemTable stats = Read([&](TServerMethods1& m) { return m.GetLicenseStats(SomeGuid()); });
    TFDDelta& statDelta = set.Add("LicenseStat", stats.Meta);
    // The key is left NULL so that the database assigns it. The row refers to the licence inserted
    // by this same change set, so it can only be written if the License delta is applied before
    // this one.
    statDelta.AppendInsert({std::monostate{}, S(guid), S("WS-NEW"), S("2024-03-05T10:00:00"), I{1}, 0.5, S("4.0.1")});
    statDelta.AppendDelete(stats.Rows.at(0));

    const TFDMemTable settings = Read([](TServerMethods1& m) { return m.GetSettings(); });
    TFDRow setting = settings.Rows.at(1);
    // Index 2 is the Value column, and the second row has SettingID 2, which the check after Apply
    // relies on. AppendModify takes the row as received and the row as changed.
    setting[2] = S("60");
    set.Add("Settings", settings.Meta).AppendModify(settings.Rows.at(1), setting);

    const TFDMemTable products = Read([](TServerMethods1& m) { return m.GetProducts(); });
    TFDRow product = products.Rows.at(0);
    product[4] = 123.25;
    // The delta is named "Products" although the table is "Product"; the name is what the module
    // looks it up by.
    set.Add("Products", products.Meta).AppendModify(products.Rows.at(0), product);

    const TFDMemTable companies = Read([](TServerMethods1& m) { return m.GetCompanies(); });
    set.Add("Company", companies.Meta)
        .AppendInsert({I{500}, S("Neue Firma GmbH"), std::monostate{}, std::monostate{}, S("Graz"), S("AT"),
                       std::monostate{}, std::monostate{}, S("2024-03-05")});

    Apply(set.deltas);
    auto after = Dump();
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT * FROM License WHERE LicenseGUID = '" + guid + "'"), {newLicence}));
    EXPECT_EQ(Raw("SELECT * FROM LicenseStat WHERE LicenseGUID = '" + guid + "'").size(), 1u);
    EXPECT_EQ(after[1].size(), before[1].size()); // one inserted, one deleted
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Value FROM Settings WHERE SettingID = 2"), {{S("60")}}));
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Price FROM Product WHERE ProductID = 1"), {{123.25}}));
    EXPECT_EQ(after[4].size(), before[4].size() + 1);

    EXPECT_EQ(Messages(TLogType::Debug),
              std::vector<std::string>({"ApplyChangesLicenseStats Start", "ApplyChangesLicenseStats End"}));
    EXPECT_TRUE(Messages(TLogType::Error).empty());
}

TEST_F(ServerMethodsTest, DeltaNamesMatchWithoutRegardToCaseAndExtraPairsAreIgnored) {
    const TFDTableMeta settings = Read([](TServerMethods1& m) { return m.GetSettings(); }).Meta;
    const TFDTableMeta companies = Read([](TServerMethods1& m) { return m.GetCompanies(); }).Meta;
    // Builds the same change set under differently written names. It reads the company row from
    // the current file, so the file must be back in its starting state before each call or the old
    // values would differ.
    auto changeSet = [&](std::function<std::string(std::string)> rename, bool extra) {
        TChangeSet set;
        if (extra) {
            // Pairs that are not applied, even though they could not be written.
            TFDTableMeta bogus;
            // No table has this column, so applying either extra delta would fail; the call can
            // succeed only if they are skipped.
            bogus.Columns = {{"Nope", "", false, false, true}};
            set.Add("LicenseView", bogus).AppendInsert({I{1}});
            set.Add("Extra", bogus).AppendDelete({I{1}});
        }
        // These three borrow the Settings metadata. They hold no rows, so it is never used for
        // writing and only their names count.
        for (const char* name : {"License", "LicenseStat", "Products"}) set.Add(rename(name), settings);
        set.Add(rename("Settings"), settings).AppendInsert({std::monostate{}, S("Added"), S("yes")});
        const TFDRow company = Read([](TServerMethods1& m) { return m.GetCompanies(); }).Rows.back();
        TFDRow renamed = company;
        renamed[1] = S("Umbenannt AG");
        set.Add(rename("Company"), companies).AppendModify(company, renamed);
        // The deltas are a member of a local object, so they would be copied here without the
        // explicit move.
        return std::move(set.deltas);
    };
    auto lower = [](std::string s) { for (char& c : s) c = static_cast<char>(std::tolower(c)); return s; };
    auto upper = [](std::string s) { for (char& c : s) c = static_cast<char>(std::toupper(c)); return s; };
    auto same = [](std::string s) { return s; };

    // The run with the plain names sets the result that each variant has to reproduce. The two
    // checks after it make sure that it really wrote something.
    Apply(changeSet(same, false));
    const auto expected = Dump();
    ASSERT_TRUE(DataTest::SameRows(Raw("SELECT Value FROM Settings WHERE Name = 'Added'"), {{S("yes")}}));
    ASSERT_EQ(Raw("SELECT * FROM Company WHERE Name = 'Umbenannt AG'").size(), 1u);

    struct Case {
        const char* name;
        std::function<std::string(std::string)> rename;
        bool extra;
    };
    const Case cases[] = {{"lower case", lower, false}, {"upper case", upper, false}, {"extra pairs", same, true}};
    const std::string original = temp / "original.sdb";
    std::filesystem::copy_file(*suiteFolder / "demo.sdb", original);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each variant starts from the untouched demo data; otherwise the "Added" row of the run
        // before would still be there.
        std::filesystem::copy_file(original, path, std::filesystem::copy_options::overwrite_existing);
        Apply(changeSet(c.rename, c.extra));
        const auto got = Dump();
        for (std::size_t t = 0; t < got.size(); ++t) EXPECT_TRUE(DataTest::SameRows(got[t], expected[t])) << t;
    }
}

TEST_F(ServerMethodsTest, MissingPairChangesNothingAndFailsOutOfRange) {
    const auto before = Dump();
    const TFDMemTable settings = Read([](TServerMethods1& m) { return m.GetSettings(); });
    const TFDMemTable products = Read([](TServerMethods1& m) { return m.GetProducts(); });
    TChangeSet set;
    set.Add("License", Read([](TServerMethods1& m) { return m.GetLicenses(); }).Meta)
        .AppendDelete(Read([](TServerMethods1& m) { return m.GetLicenses(); }).Rows.back());
    set.Add("LicenseStat", Read([&](TServerMethods1& m) { return m.GetLicenseStats(""); }).Meta);
    // The Company pair is the one left out. This insert would be visible in Settings if the call
    // had kept anything before noticing that.
    set.Add("Settings", settings.Meta).AppendInsert({std::monostate{}, S("New"), S("1")});
    set.Add("Products", products.Meta).AppendDelete(products.Rows.back());
    // Licences that refer to it go first, so the deletes above are valid on their own.
    DataTest::TRawDb(path).Exec("DELETE FROM LicenseStat; DELETE FROM License WHERE ProductID = " +
                                std::to_string(std::get<I>(products.Rows.back()[0])));
    // The comparison uses this state and not the first dump, since the direct deletes above have
    // already changed the tables.
    const auto prepared = Dump();
    log = std::make_shared<TRecordingWriter>();
    LoggerProConfig::ReplaceLogWriter(log);

    EXPECT_THROW(Apply(set.deltas), EArgumentOutOfRangeException);
    const auto after = Dump();
    for (std::size_t t = 0; t < after.size(); ++t) EXPECT_TRUE(DataTest::SameRows(after[t], prepared[t])) << t;
    // There is a start line but no end line, and no error line either: the missing pair leaves the
    // call as a plain exception and is not logged as a row error.
    EXPECT_EQ(Messages(TLogType::Debug), std::vector<std::string>({"ApplyChangesLicenseStats Start"}));
    EXPECT_TRUE(Messages(TLogType::Error).empty());
}

TEST_F(ServerMethodsTest, ConstraintViolationAmongValidRowsKeepsTheValidRowsAndStops) {
    const TFDMemTable licences = Read([](TServerMethods1& m) { return m.GetLicenses(); });
    const TFDMemTable stats = Read([&](TServerMethods1& m) { return m.GetLicenseStats(""); });
    const TFDMemTable settings = Read([](TServerMethods1& m) { return m.GetSettings(); });
    const std::string guid = std::get<S>(licences.Rows.at(0).at(0));
    TChangeSet set;
    TFDRow licence = licences.Rows.at(0);
    licence[8] = S("changed by the client");
    set.Add("License", licences.Meta).AppendModify(licences.Rows.at(0), licence);
    TFDDelta& statDelta = set.Add("LicenseStat", stats.Meta);
    auto stat = [](const std::string& g, const char* machine) {
        return TFDRow{std::monostate{}, S(g), S(machine), S("2024-03-05T10:00:00"), I{1}, 1.0, std::monostate{}};
    };
    statDelta.AppendInsert(stat(guid, "WS-VALID-1"));
    // No licence has this key, so the foreign key rejects the row. It stands between two valid
    // rows to show that the rest of the same delta is still tried.
    statDelta.AppendInsert(stat("{99999999-9999-9999-9999-999999999999}", "WS-ORPHAN"));
    statDelta.AppendInsert(stat(guid, "WS-VALID-2"));
    // Settings comes after LicenseStat in the fixed order, so this valid row must not be written
    // once a LicenseStat row has failed.
    set.Add("Settings", settings.Meta).AppendInsert({std::monostate{}, S("NotWritten"), S("x")});
    set.Add("Products", Read([](TServerMethods1& m) { return m.GetProducts(); }).Meta);
    set.Add("Company", Read([](TServerMethods1& m) { return m.GetCompanies(); }).Meta);
    log = std::make_shared<TRecordingWriter>();
    LoggerProConfig::ReplaceLogWriter(log);

    // Each failed row gives one entry of exception class, message and CR LF; here there is one.
    // The client receives this text alone, while the log line has a prefix before it.
    const std::string entry = "EFDDBEngineException FOREIGN KEY constraint failed\r\n";
    std::optional<Datasnap::TErrorKind> kind;
    EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] {
                  // The inner handler notes the kind and rethrows, so that the message can still
                  // be compared outside. If another exception type arrives, kind stays empty and
                  // the check below fails.
                  try {
                      Apply(set.deltas);
                  } catch (const Datasnap::EDSServerError& e) {
                      kind = e.Kind();
                      throw;
                  }
              }),
              entry);
    EXPECT_EQ(kind, Datasnap::TErrorKind::RowErrors) << "a client can tell row errors from a failure as a whole";
    // The licence change and both valid machine rows are in the file although the call threw: row
    // errors stop the later tables but do not undo what was written.
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Notes FROM License WHERE LicenseGUID = '" + guid + "'"),
                                   {{S("changed by the client")}}));
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT MachineName FROM LicenseStat WHERE MachineName LIKE 'WS-%-%' ORDER BY 1"),
                                   {{S("WS-VALID-1")}, {S("WS-VALID-2")}}));
    EXPECT_TRUE(Raw("SELECT * FROM Settings WHERE Name = 'NotWritten'").empty());
    EXPECT_EQ(Messages(TLogType::Error), std::vector<std::string>({"ApplyChangesLicenseStats Exception: " + entry}));
    EXPECT_EQ(Messages(TLogType::Debug), std::vector<std::string>({"ApplyChangesLicenseStats Start"}));
}

TEST_F(ServerMethodsTest, RowsThatCannotBeWrittenAreReportedAndTheTablesKept) {
    const TFDMemTable stats = Read([&](TServerMethods1& m) { return m.GetLicenseStats(SomeGuid()); });
    // The double quote would end a quoted column name and let the rest run as SQL. It must be
    // rejected as an unknown column, and the dump afterwards reads License, which fails if that
    // table is gone.
    const std::string hostile = "MachineName\" = ''; DROP TABLE License; --";
    TFDTableMeta withHostile = stats.Meta;
    withHostile.Columns.push_back({hostile, "", false, false, true});
    struct Case {
        const char* name;
        std::function<TFDDelta()> delta;
        std::string entry;
    };
    const Case cases[] = {
        {"update of a missing row",
         [&] {
             TFDDelta d(stats.Meta);
             TFDRow missing = stats.Rows.at(0);
             // No row has this key, so the update affects 0 rows. Old and new row share the key
             // and differ only at index 4, which leaves the missing key as the only reason for the
             // error.
             missing[0] = I{999999};
             TFDRow changed = missing;
             changed[4] = I{7};
             d.AppendModify(missing, changed);
             return d;
         },
         "EFDException The update of a row of table \"LicenseStat\" affected 0 rows instead of 1 (row not found by its key)"},
        {"unknown column",
         [&] {
             TFDDelta d(withHostile);
             TFDRow row = stats.Rows.at(0);
             row[0] = std::monostate{};
             // Gives the row an eighth value to go with the added eighth column. Naming the type
             // makes the literal a text value whatever the other alternatives are.
             row.emplace_back(std::in_place_type<std::string>, "x");
             d.AppendInsert(row);
             return d;
         },
         "EFDException Column \"" + hostile + "\" is not a column of table \"LicenseStat\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = Dump();
        TChangeSet set;
        // Only two of the five pairs are present, yet the row error is expected and not the
        // out-of-range one. This relies on LicenseStat being processed before the missing Settings
        // pair is looked up.
        set.Add("License", Read([](TServerMethods1& m) { return m.GetLicenses(); }).Meta);
        set.deltas.Add("LicenseStat", c.delta());
        EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] { Apply(set.deltas); }), c.entry + "\r\n");
        const auto after = Dump();
        for (std::size_t t = 0; t < after.size(); ++t) EXPECT_TRUE(DataTest::SameRows(after[t], before[t])) << t;
    }
}

TEST_F(ServerMethodsTest, FiveEmptyDeltasChangeNothingAndSucceed) {
    const auto before = Dump();
    TChangeSet set;
    const TFDTableMeta meta = Read([](TServerMethods1& m) { return m.GetSettings(); }).Meta;
    for (const char* name : {"License", "LicenseStat", "Settings", "Products", "Company"}) set.Add(name, meta);
    // Installed after the metadata read so that its connect line is not among the lines compared
    // below.
    log = std::make_shared<TRecordingWriter>();
    LoggerProConfig::ReplaceLogWriter(log);
    Apply(set.deltas);
    const auto after = Dump();
    for (std::size_t t = 0; t < after.size(); ++t) EXPECT_TRUE(DataTest::SameRows(after[t], before[t])) << t;
    // The connect line lies between start and end, so the call opens the database once even when
    // there is nothing to write.
    EXPECT_EQ(Lines(), std::vector<TRecordingWriter::TLine>({
                           {TLogType::Debug, "ApplyChangesLicenseStats Start", Tag},
                           {TLogType::Info, ConnectLine(), Tag},
                           {TLogType::Debug, "ApplyChangesLicenseStats End", Tag},
                       }));
}

TEST_F(ServerMethodsTest, LockedDatabaseFailsAfterTheBusyTimeout) {
    // Another call has written: in exclusive locking mode it keeps its lock until it ends.
    TFDConnection other;
    other.Params.SetValue("Database", path);
    other.ExecSQL("UPDATE Settings SET Value = 'held' WHERE SettingID = 1");
    // Much shorter than the default of ten seconds, because both calls below have to wait it out
    // in full.
    const auto timeout = std::chrono::milliseconds(150);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DataTest::MessageOf<EFDDBEngineException>(
                  [&] { Call([](TServerMethods1& m) { return m.GetLicenses(); }, timeout); }),
              "database is locked");
    // Only a lower limit is checked, since a loaded machine may take longer; returning sooner
    // would mean that the timeout was not applied.
    EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);

    TChangeSet set;
    // Written by hand, because the metadata cannot be read from the database while it is locked.
    const TFDTableMeta meta = {"Settings", {{"SettingID", "", true, true, true}}};
    for (const char* name : {"License", "LicenseStat", "Settings", "Products", "Company"}) set.Add(name, meta);
    EXPECT_THROW(Apply(set.deltas, timeout), EFDDBEngineException);

    // One line for the read and one for the change set. The lock is reported as a connection error
    // and not as an "ApplyChangesLicenseStats Exception", which is kept for row errors.
    EXPECT_EQ(Messages(TLogType::Error),
              std::vector<std::string>({"ConnectionError: database is locked", "ConnectionError: database is locked"}));
    EXPECT_EQ(Messages(TLogType::Debug), std::vector<std::string>({"ApplyChangesLicenseStats Start"}));

    // Closing releases the lock, and the same read then succeeds with all 12 licences, so the
    // failures above came from the lock alone.
    other.Close();
    EXPECT_EQ(Read([](TServerMethods1& m) { return m.GetLicenses(); }).Rows.size(), 12u);
}
