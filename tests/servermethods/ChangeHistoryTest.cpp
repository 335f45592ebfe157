// Change history, checked change application and change-set ids of TServerMethods1 on a small
// licence database: the exact entries of inserts, updates, deletes, row errors and rolled-back
// calls; conflicts between clients that read the same row; a change-set id applied once; the
// history read operation and the retention.
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <regex>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "FireDAC.JSON.h"
#include "FireDAC.Transfer.h"
#include "ChangeHistory.h"
#include "DSServer.h"
#include "DataTestSupport.h"
#include "LoggerPro.h"
#include "LoggerProConfig.h"
#include "ServerMethodsUnit1.h"
#include "Utils.LicManSettings.h"

using namespace FireDAC;
using ServerMethodsUnit1::TServerMethods1;

namespace {

using I = std::int64_t;
using S = std::string;
const TFDValue Null = std::monostate{};

class TSilentWriter : public LoggerPro::ILogWriter {
public:
    void Log(LoggerPro::TLogType, std::string_view, std::string_view) override {}
};

const char* const DeltaNames[] = {"License", "LicenseStat", "Settings", "Products", "Company"};

class TRecordingWriter : public LoggerPro::ILogWriter {
public:
    void Log(LoggerPro::TLogType, std::string_view message, std::string_view) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(message);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ChangeHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = temp / "licences.sdb";
        DataTest::CreateDemoSchema(path);
        DataTest::TRawDb(path).Exec(
            "INSERT INTO Company VALUES (1, 'Alpen GmbH', NULL, NULL, 'Wien', 'AT', NULL, NULL, '2024-01-02');"
            "INSERT INTO Product VALUES (1, 'Quarn Werk', 'Pro', '4.6', 1299.0), (2, 'Quarn Alpen', 'Std', '9.0', 499.5);"
            "INSERT INTO License VALUES ('{A}', 1, 1, 'KEY-1', 5, '2024-01-02', NULL, 1, 'note', X'0102');"
            "INSERT INTO LicenseStat VALUES (1, '{A}', 'WS-1', '2024-03-05T10:00:00', 3, 1.5, '4.0');"
            "INSERT INTO Settings VALUES (1, 'TrialDays', '30'), (2, 'Hotline', '+49');");
        historyPath = ChangeHistory::HistoryFileName(path);
        saved = {Utils::LicManSettings::DataBaseName, Utils::LicManSettings::HistoryRetentionDays,
                 Utils::LicManSettings::HistoryMaxEntries};
        Utils::LicManSettings::DataBaseName = path;
        Utils::LicManSettings::HistoryRetentionDays = 365;
        Utils::LicManSettings::HistoryMaxEntries = 1000000;
        savedWriter = LoggerProConfig::ReplaceLogWriter(std::make_shared<TSilentWriter>());
    }
    void TearDown() override {
        LoggerProConfig::ReplaceLogWriter(savedWriter);
        Utils::LicManSettings::DataBaseName = saved.database;
        Utils::LicManSettings::HistoryRetentionDays = saved.days;
        Utils::LicManSettings::HistoryMaxEntries = saved.entries;
    }

    using TRead = std::function<TFDJSONDataSets(TServerMethods1&)>;
    static TFDMemTable Read(const TRead& read) {
        TServerMethods1 module;
        TFDJSONDataSets list = read(module);
        return DataSetsFromJSON(DataSetsToJSON(list)).at(0).second;
    }
    static TFDMemTable Products() { return Read([](TServerMethods1& m) { return m.GetProducts(); }); }
    static TFDMemTable Settings() { return Read([](TServerMethods1& m) { return m.GetSettings(); }); }

    // A change set of the five deltas; the ones the test does not fill stay empty.
    struct TChangeSet {
        TFDJSONDeltas deltas;
        std::map<std::string, TFDDelta*> by;
        TChangeSet() {
            const TFDMemTable tables[] = {
                Read([](TServerMethods1& m) { return m.GetLicenses(); }),
                Read([](TServerMethods1& m) { return m.GetLicenseStats("{A}"); }), Settings(), Products(),
                Read([](TServerMethods1& m) { return m.GetCompanies(); })};
            for (std::size_t i = 0; i < 5; ++i) deltas.Add(DeltaNames[i], TFDDelta(tables[i].Meta));
        }
        TFDDelta& operator[](const std::string& name) {
            for (std::size_t i = 0; i < 5; ++i)
                if (name == DeltaNames[i]) return const_cast<TFDDelta&>(deltas[i].Delta);
            throw std::logic_error(name);
        }
    };

    // A call as a client at that address, logged in as that user, makes it.
    static void Plain(const TFDJSONDeltas& deltas, const std::string& user = "admin") {
        Datasnap::TDSInvocationScope call({user, "192.0.2.7", {}, {}});
        TServerMethods1 module;
        module.ApplyChangesLicenseStats(deltas);
    }
    static void Checked(const std::string& id, const TFDJSONDeltas& deltas, const std::string& user = "admin") {
        Datasnap::TDSInvocationScope call({user, "::1", {}, {}});
        TServerMethods1 module;
        module.ApplyChangesChecked(id, deltas);
    }

    // The history as GetChangeHistory gives it, oldest first: every column, or those picked.
    static std::vector<TFDRow> History(std::vector<std::size_t> picked = {}, I first = 0) {
        std::vector<TFDRow> rows =
            Read([&](TServerMethods1& m) { return m.GetChangeHistory(first, ""); }).Rows;
        if (picked.empty()) return rows;
        for (TFDRow& row : rows) {
            TFDRow some;
            for (std::size_t k : picked) some.push_back(row.at(k));
            row = std::move(some);
        }
        return rows;
    }
    // Without Seq and Time.
    static std::vector<TFDRow> Entries() { return History({2, 3, 4, 5, 6, 7, 8, 9}); }
    static std::vector<TFDRow> Seqs() { return History({0}); }
    std::vector<TFDRow> Raw(const std::string& sql) { return DataTest::TRawDb(path).Rows(sql); }

    DataTest::TTempFolder temp;
    std::string path;
    std::string historyPath;
    struct {
        std::string database;
        std::int32_t days, entries;
    } saved;
    std::shared_ptr<LoggerPro::ILogWriter> savedWriter;
};

TEST_F(ChangeHistoryTest, EveryWrittenRowIsRecordedWithItsOldAndNewValues) {
    TChangeSet set;
    const TFDMemTable products = Products();
    TFDRow product = products.Rows.at(0);
    product[4] = 1399.0;
    product[2] = S("Pro \"X\"");
    set["Products"].AppendModify(products.Rows.at(0), product);
    set["Settings"].AppendInsert({Null, S("Hotline2"), S("7")});
    const TFDMemTable stats = Read([](TServerMethods1& m) { return m.GetLicenseStats("{A}"); });
    set["LicenseStat"].AppendDelete(stats.Rows.at(0));
    Plain(set.deltas);

    const std::vector<TFDRow> expected = {
        {S("admin"), S("192.0.2.7"), Null, S("LicenseStat"), S(R"({"StatID":1})"), S("delete"),
         S(R"({"StatID":1,"LicenseGUID":"{A}","MachineName":"WS-1","LastSeen":"2024-03-05T10:00:00","LaunchCount":3,"UsageHours":1.5,"ClientVersion":"4.0"})"),
         Null},
        {S("admin"), S("192.0.2.7"), Null, S("Settings"), S(R"({"SettingID":3})"), S("insert"), Null,
         S(R"({"SettingID":3,"Name":"Hotline2","Value":"7"})")},
        {S("admin"), S("192.0.2.7"), Null, S("Product"), S(R"({"ProductID":1})"), S("update"),
         S(R"({"Edition":"Pro","Price":1299.0})"), S(R"({"Edition":"Pro \"X\"","Price":1399.0})")},
    };
    EXPECT_TRUE(DataTest::SameRows(Entries(), expected));

    // Sequence numbers follow each other; times are UTC with milliseconds.
    const auto times = History({0, 1});
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(std::get<I>(times[i][0]), static_cast<I>(i + 1));
        EXPECT_TRUE(std::regex_match(std::get<S>(times[i][1]),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
            << std::get<S>(times[i][1]);
    }
    // The licence database itself has no trace of the history.
    EXPECT_TRUE(Raw("SELECT name FROM sqlite_master WHERE name LIKE 'Change%'").empty());
}

TEST_F(ChangeHistoryTest, StoredValuesAreRecordedAsStoredWithTheirStorageClasses) {
    TChangeSet set;
    // Text into INTEGER and REAL columns is stored as numbers; a blob and a non-finite REAL.
    set["License"].AppendInsert({S("{B}"), S("1"), I{2}, S("KEY-2"), S("7"), S("2024-05-06"), Null, I{1},
                                 S("Zeile\n2 \xC3\xBC"), TBytes{0, 255}});
    set["Products"].AppendInsert({Null, S("Inf"), Null, S("1"), std::numeric_limits<double>::infinity()});
    Plain(set.deltas);
    const std::vector<TFDRow> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::get<S>(entries[0][7]),
              R"({"LicenseGUID":"{B}","CompanyID":1,"ProductID":2,"LicenseKey":"KEY-2","Seats":7,"IssuedOn":"2024-05-06",)"
              R"("ExpiresOn":null,"Active":1,"Notes":"Zeile\n2 )" "\xC3\xBC" R"(","Signature":{"$blob":"AP8="}})");
    EXPECT_EQ(std::get<S>(entries[1][7]),
              R"({"ProductID":3,"Name":"Inf","Edition":null,"Version":"1","Price":{"$real":"inf"}})");
    EXPECT_EQ(std::get<S>(entries[1][4]), R"({"ProductID":3})");
}

// Values of 1 MiB or more take other paths (the inserted row handed to the history by
// reference, the history's batch written piece by piece, the table's cache held small while
// the row is written): an inserted and an updated large text and a large blob are stored and
// recorded exactly, and the calls after them see the usual cache.
TEST_F(ChangeHistoryTest, LargeValuesAreStoredAndRecordedExactly) {
    const std::size_t mib = std::size_t{1} << 20;
    std::string big(3 * mib + 5, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
    TChangeSet set;
    set["Settings"].AppendInsert({Null, S("Big"), S(big)});
    TBytes blob(mib + 1);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 7);
    set["License"].AppendInsert({S("{L}"), I{1}, I{1}, S("KEY-L"), I{1}, S("2024-05-06"), Null, I{1}, Null, blob});
    Plain(set.deltas);
    const std::string bigger = big + "-and-more";
    const TFDMemTable settings = Read([](TServerMethods1& m) { return m.GetSettings(); });
    const TFDRow stored = settings.Rows.back();
    ASSERT_EQ(std::get<S>(stored.at(2)), big);
    TFDRow changed = stored;
    changed[2] = S(bigger);
    TChangeSet update;
    update["Settings"].AppendModify(stored, changed);
    Checked("large-1", update.deltas);

    EXPECT_EQ(std::get<S>(Raw("SELECT Value FROM Settings WHERE Name = 'Big'").at(0).at(0)), bigger);
    EXPECT_EQ(std::get<TBytes>(Raw("SELECT Signature FROM License WHERE LicenseGUID = '{L}'").at(0).at(0)), blob);
    const std::vector<TFDRow> entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    const auto id = std::get<I>(stored.at(0));
    // License first (the apply order), then Settings; the blob's JSON as a small value's is.
    EXPECT_EQ(std::get<S>(entries[1][7]),
              R"({"SettingID":)" + std::to_string(id) + R"(,"Name":"Big","Value":")" + big + R"("})");
    EXPECT_THAT(std::get<S>(entries[0][7]), ::testing::EndsWith(R"("Signature":)" + FireDAC::ValueJSON(blob) + "}"));
    EXPECT_EQ(std::get<S>(entries[2][6]), R"({"Value":")" + big + R"("})");
    EXPECT_EQ(std::get<S>(entries[2][7]), R"({"Value":")" + bigger + R"("})");
}

// A large value is kept deflated when that saves space, else as it is; either way the history
// reads back exactly its bytes: text and blob, compressible and not (random bytes, as TEXT too).
TEST_F(ChangeHistoryTest, LargeValuesAreKeptDeflatedWhenThatSavesSpaceAndReadBackExactly) {
    const std::size_t size = (std::size_t{1} << 20) + 3;
    std::string repetitive(size, 'x'), random(size, '\0');
    for (std::size_t i = 0; i < size; i += 1000) repetitive[i] = static_cast<char>('a' + i % 26);
    std::mt19937_64 bits(24);
    for (char& c : random) c = static_cast<char>(bits());
    struct Case {
        const char* name;
        bool blob;
        const std::string& bytes;
        bool deflated;
    } cases[] = {{"compressible text", false, repetitive, true},
                 {"random bytes as text", false, random, false},
                 {"compressible blob", true, repetitive, true},
                 {"random blob", true, random, false}};
    I seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TFDValue value = c.blob ? TFDValue(TBytes(c.bytes.begin(), c.bytes.end())) : TFDValue(c.bytes);
        TChangeSet set;
        if (c.blob)
            set["License"].AppendInsert({S(fmt::format("{{B{}}}", seq)), I{1}, I{1}, S(fmt::format("KEY-B{}", seq)), I{1},
                                         S("2024-05-06"), Null, I{1}, Null, value});
        else
            set["Settings"].AppendInsert({I{100 + seq}, S(fmt::format("Large{}", seq)), value});
        Plain(set.deltas);
        ++seq;
        const std::vector<TFDRow> entries = History({9}, seq); // NewValues
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_THAT(std::get<S>(entries[0][0]), ::testing::EndsWith(":" + FireDAC::ValueJSON(value) + "}"));
        const I kept = std::get<I>(DataTest::TRawDb(historyPath)
                                       .Rows("SELECT length(Entries) FROM ChangeBatch WHERE FirstSeq = " + std::to_string(seq))
                                       .at(0)
                                       .at(0));
        if (c.deflated)
            EXPECT_LT(kept, static_cast<I>(size / 8));
        else
            EXPECT_GT(kept, static_cast<I>(size));
    }
}

TEST_F(ChangeHistoryTest, FailedRowsAndRolledBackCallsLeaveNoEntries) {
    {
        SCOPED_TRACE("row error among valid rows");
        TChangeSet set;
        set["LicenseStat"].AppendInsert({Null, S("{A}"), S("WS-2"), S("2024"), I{1}, 1.0, Null});
        set["LicenseStat"].AppendInsert({Null, S("{NO SUCH LICENCE}"), S("WS-X"), S("2024"), I{1}, 1.0, Null});
        set["LicenseStat"].AppendInsert({Null, S("{A}"), S("WS-3"), S("2024"), I{1}, 1.0, Null});
        set["Settings"].AppendInsert({Null, S("NotWritten"), S("x")});
        EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] { Plain(set.deltas); }),
                  "EFDDBEngineException FOREIGN KEY constraint failed\r\n");
        const std::vector<TFDRow> entries = Entries();
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(std::get<S>(entries[0][4]), R"({"StatID":2})");
        EXPECT_EQ(std::get<S>(entries[1][4]), R"({"StatID":3})");
        EXPECT_EQ(Raw("SELECT * FROM LicenseStat").size(), 3u);
    }
    const auto before = Entries();
    const auto products = Raw("SELECT * FROM Product");
    {
        SCOPED_TRACE("a missing delta rolls the whole call back");
        TFDJSONDeltas deltas;
        const TFDMemTable p = Products();
        for (const char* name : {"License", "LicenseStat", "Settings"}) deltas.Add(name, TFDDelta(p.Meta));
        TFDRow changed = p.Rows.at(1);
        changed[4] = 1.0;
        deltas.Add("Products", TFDDelta(p.Meta)).AppendModify(p.Rows.at(1), changed);
        EXPECT_THROW(Plain(deltas), EArgumentOutOfRangeException);
        EXPECT_THROW(Checked("rolled-back", deltas), EArgumentOutOfRangeException);
    }
    EXPECT_TRUE(DataTest::SameRows(Entries(), before));
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT * FROM Product"), products));
    EXPECT_TRUE(DataTest::TRawDb(historyPath).Rows("SELECT * FROM ChangeSet").empty())
        << "a rolled-back id is not kept, so a retry applies it";
}

TEST_F(ChangeHistoryTest, SecondWriterOfTheSameColumnsGetsTheConflictAndAnotherColumnSucceeds) {
    // Three administrators read the products at the same time.
    const TFDMemTable seenByAll = Products();
    const TFDRow original = seenByAll.Rows.at(0);
    auto change = [&](std::size_t column, TFDValue value) {
        TChangeSet set;
        TFDRow row = original;
        row[column] = std::move(value);
        set["Products"].AppendModify(original, row);
        return std::move(set.deltas);
    };
    Checked("first", change(4, 1399.0), "anna");
    const std::string conflict =
        "EFDException Conflict in table \"Product\", key {\"ProductID\":1}: the row was changed since it was read: "
        "column \"Price\": original 1299.0, current 1399.0, intended 1499.0\r\n";
    EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] { Checked("second", change(4, 1499.0), "ben"); }), conflict);
    Checked("third", change(2, S("Enterprise")), "cleo");
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Edition, Price FROM Product WHERE ProductID = 1"),
                                   {{S("Enterprise"), 1399.0}}));

    // A delete compares every column; a row that is gone is not found.
    TChangeSet remove;
    remove["Products"].AppendDelete(original);
    EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] { Checked("fourth", remove.deltas); }),
              "EFDException Conflict in table \"Product\", key {\"ProductID\":1}: the row was changed since it was "
              "read: column \"Edition\": original \"Pro\", current \"Enterprise\", intended (row deleted); column "
              "\"Price\": original 1299.0, current 1399.0, intended (row deleted)\r\n");
    DataTest::TRawDb(path).Exec("DELETE FROM LicenseStat; DELETE FROM License; DELETE FROM Product WHERE ProductID = 1");
    EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] { Checked("fifth", change(3, S("5.0"))); }),
              "EFDException The update of a row of table \"Product\" affected 0 rows instead of 1 (row not found by "
              "its key)\r\n");

    // The history names who wrote what; the refused rows left nothing.
    const std::vector<TFDRow> entries = History({2, 4, 8, 9});
    EXPECT_TRUE(DataTest::SameRows(entries, {{S("anna"), S("first"), S(R"({"Price":1299.0})"), S(R"({"Price":1399.0})")},
                                             {S("cleo"), S("third"), S(R"({"Edition":"Pro"})"), S(R"({"Edition":"Enterprise"})")}}));
}

TEST_F(ChangeHistoryTest, PlainOperationStillOverwritesAsBefore) {
    const TFDMemTable seen = Products();
    TChangeSet a, b;
    TFDRow first = seen.Rows.at(0), second = seen.Rows.at(0);
    first[4] = 1.0;
    second[4] = 2.0;
    a["Products"].AppendModify(seen.Rows.at(0), first);
    b["Products"].AppendModify(seen.Rows.at(0), second);
    Plain(a.deltas);
    Plain(b.deltas);
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Price FROM Product WHERE ProductID = 1"), {{2.0}}));
    EXPECT_EQ(std::get<S>(Entries().back()[6]), R"({"Price":1.0})") << "the history shows the overwrite";
}

TEST_F(ChangeHistoryTest, ChangeSetIdAppliedBeforeReturnsTheFirstResultAndAppliesNothing) {
    TChangeSet insert;
    insert["Settings"].AppendInsert({Null, S("Once"), S("1")});
    Checked("id-1", insert.deltas);
    Checked("id-1", insert.deltas); // the retry of a call whose reply was lost
    EXPECT_EQ(Raw("SELECT * FROM Settings WHERE Name = 'Once'").size(), 1u);

    // A first call that ended with a row error: the retry ends with the same error, even though
    // the row could be written now.
    const TFDMemTable settings = Settings();
    TFDRow stale = settings.Rows.at(0);
    stale[2] = S("31");
    TFDRow wanted = stale;
    wanted[2] = S("45");
    TChangeSet update;
    update["Settings"].AppendModify(stale, wanted);
    const std::string error = DataTest::MessageOf<std::runtime_error>([&] { Checked("id-2", update.deltas); });
    EXPECT_THAT(error, ::testing::HasSubstr("original \"31\", current \"30\", intended \"45\""));
    DataTest::TRawDb(path).Exec("UPDATE Settings SET Value = '31' WHERE SettingID = 1");
    EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] { Checked("id-2", update.deltas); }), error);
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Value FROM Settings WHERE SettingID = 1"), {{S("31")}}));
    Checked("id-3", update.deltas);
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Value FROM Settings WHERE SettingID = 1"), {{S("45")}}));

    EXPECT_TRUE(DataTest::SameRows(
        DataTest::TRawDb(historyPath).Rows("SELECT ChangeSetId, UserName, ClientAddress, Result FROM ChangeSet ORDER BY Seq"),
        {{S("id-1"), S("admin"), S("::1"), S("")}, {S("id-2"), S("admin"), S("::1"), S(error)},
         {S("id-3"), S("admin"), S("::1"), S("")}}));
    EXPECT_EQ(Entries().size(), 2u);

    for (const std::string& bad : std::vector<std::string>{"", "with blank", std::string(129, 'x'), "tab\there"}) {
        SCOPED_TRACE(bad);
        EXPECT_THAT(DataTest::MessageOf<EFDException>([&] { Checked(bad, insert.deltas); }),
                    ::testing::HasSubstr("change-set id"));
    }
}

TEST_F(ChangeHistoryTest, HistoryIsReadFromASequenceNumberAndPerTable) {
    auto history = [](I first, const std::string& table) {
        return Read([&](TServerMethods1& m) { return m.GetChangeHistory(first, table); });
    };
    // Before anything was written: no rows, the columns, and no history file made by reading.
    const TFDMemTable empty = history(0, "");
    EXPECT_TRUE(empty.Rows.empty());
    ASSERT_EQ(empty.Meta.Columns.size(), 10u);
    EXPECT_EQ(empty.Meta.Columns[0].Name, "Seq");
    EXPECT_EQ(empty.Meta.Columns[9].Name, "NewValues");
    EXPECT_FALSE(std::filesystem::exists(historyPath));

    TChangeSet set;
    set["Settings"].AppendInsert({Null, S("A"), S("1")});
    set["Settings"].AppendInsert({Null, S("B"), S("2")});
    set["Products"].AppendInsert({Null, S("C"), Null, S("1"), 3.0});
    Plain(set.deltas);
    {
        TServerMethods1 module;
        TFDJSONDataSets list = module.GetChangeHistory(0, "");
        const boost::json::object json = DataSetsToJSON(list);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_TRUE(json.contains("ChangeHistory"));
    }
    struct Case {
        I first;
        std::string table;
        std::vector<I> seqs;
    };
    for (const Case& c : std::vector<Case>{{0, "", {1, 2, 3}}, {2, "", {2, 3}}, {1, "settings", {1, 2}},
                                           {1, "Product", {3}}, {4, "", {}}}) {
        SCOPED_TRACE(c.table + " from " + std::to_string(c.first));
        std::vector<I> seqs;
        for (const TFDRow& row : history(c.first, c.table).Rows) seqs.push_back(std::get<I>(row[0]));
        EXPECT_EQ(seqs, c.seqs);
    }
    // A name that is no recorded table is refused, not answered as a table without changes:
    // the change-set name of Product too.
    for (const char* unknown : {"Products", "LicenseView", "Nope' OR 1=1 --"}) {
        SCOPED_TRACE(unknown);
        EXPECT_THAT(DataTest::MessageOf<EFDException>([&] { history(1, unknown); }),
                    ::testing::HasSubstr(std::string("The change history records no table \"") + unknown +
                                         "\": give License, LicenseStat, Settings, Product, Company, Account, AccountToken, or null"));
    }
}

TEST_F(ChangeHistoryTest, RetentionDropsOldEntriesAndKeepsTheNewest) {
    auto insertSettings = [](int count, const std::string& prefix) {
        TChangeSet set;
        for (int i = 0; i < count; ++i) set["Settings"].AppendInsert({Null, S(prefix + std::to_string(i)), Null});
        Checked(prefix, set.deltas);
    };
    insertSettings(3, "old");
    // Entries and ids from long ago.
    DataTest::TRawDb(historyPath)
        .Exec("UPDATE ChangeCall SET Time = '2020-01-01T00:00:00.000Z';"
              "UPDATE ChangeSet SET Time = '2020-01-01T00:00:00.000Z';"
              "INSERT INTO ChangeSet (ChangeSetId, Time, UserName, ClientAddress, Result)"
              " VALUES ('ancient', '2020-01-01T00:00:00.000Z', 'x', 'y', '')");
    Utils::LicManSettings::HistoryRetentionDays = 30;
    insertSettings(2, "new");
    EXPECT_TRUE(DataTest::SameRows(Seqs(), {{I{4}}, {I{5}}}));
    EXPECT_TRUE(DataTest::SameRows(DataTest::TRawDb(historyPath).Rows("SELECT ChangeSetId FROM ChangeSet ORDER BY Seq"),
                                   {{S("new")}}));

    Utils::LicManSettings::HistoryRetentionDays = 0;
    Utils::LicManSettings::HistoryMaxEntries = 3;
    insertSettings(4, "more");
    // Entries go in whole batches (one call's entries of one table), once every entry of the
    // batch is older than the newest MaxEntries.
    EXPECT_TRUE(DataTest::SameRows(Seqs(), {{I{6}}, {I{7}}, {I{8}}, {I{9}}}));
    // Sequence numbers are never reused, even when everything was dropped.
    Utils::LicManSettings::HistoryMaxEntries = 1;
    insertSettings(1, "last");
    EXPECT_TRUE(DataTest::SameRows(Seqs(), {{I{10}}}));
}

// Large calls: entries span several batches of one table and then another; a read from any
// sequence number, of one table or all, gives exactly the entries from there on, at most
// MaxEntriesPerRead a call; a damaged batch fails the read with a clear error.
TEST_F(ChangeHistoryTest, ManyEntriesAreReadBackFromAnySequenceNumber) {
    TChangeSet set;
    for (int i = 0; i < 700; ++i) set["Settings"].AppendInsert({Null, S("K" + std::to_string(i)), S(std::to_string(i))});
    set["Products"].AppendInsert({Null, S("P"), Null, S("1"), 2.5});
    Plain(set.deltas);
    TChangeSet more;
    for (int i = 0; i < 9600; ++i) more["Settings"].AppendInsert({Null, S("M" + std::to_string(i)), Null});
    Plain(more.deltas);
    struct Case {
        I first;
        std::string table;
        I count, firstSeq, lastSeq;
    } cases[] = {{0, "", 10000, 1, 10000},    {255, "", 10000, 255, 10254}, {700, "Settings", 9601, 700, 10301},
                 {701, "Product", 1, 701, 701}, {10301, "", 1, 10301, 10301}, {10302, "", 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table + " from " + std::to_string(c.first));
        const std::vector<TFDRow> rows =
            Read([&](TServerMethods1& m) { return m.GetChangeHistory(c.first, c.table); }).Rows;
        ASSERT_EQ(static_cast<I>(rows.size()), c.count);
        if (rows.empty()) continue;
        EXPECT_EQ(std::get<I>(rows.front()[0]), c.firstSeq);
        EXPECT_EQ(std::get<I>(rows.back()[0]), c.lastSeq);
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (c.table.empty()) {
                ASSERT_EQ(std::get<I>(rows[i][0]), std::get<I>(rows[i - 1][0]) + 1);
            }
        }
    }
    const std::vector<TFDRow> at = History({0, 5, 6, 7, 9}, 256);
    EXPECT_TRUE(DataTest::SameRows({at.front()}, {{I{256}, S("Settings"), S(R"({"SettingID":258})"), S("insert"),
                                                   S(R"({"SettingID":258,"Name":"K255","Value":"255"})")}}));

    DataTest::TRawDb(historyPath).Exec("UPDATE ChangeBatch SET Entries = x'69' WHERE FirstSeq = 1");
    TServerMethods1 module;
    EXPECT_THAT([&] { module.GetChangeHistory(0, ""); },
                ::testing::ThrowsMessage<std::exception>(::testing::HasSubstr("The change history file is damaged")));
}

// Every field of a batch is checked on reading: a batch of one Settings insert (columns
// SettingID, Name, Value), damaged one field at a time, is reported as damaged, never read as
// something else.
TEST_F(ChangeHistoryTest, EveryFieldOfADamagedBatchIsReportedAsDamage) {
    TChangeSet set;
    set["Settings"].AppendInsert({I{3}, S("A"), S("1")});
    Plain(set.deltas);
    // The batch as written: 'i', key {0: 3}, no old values, new {0: 3, 1: "A", 2: "1"}.
    const std::string columns = "03" "0953657474696e674944" "044e616d65" "0556616c7565";
    const std::string entry = "69" "01" "000106" "00" "03" "000106" "01030141" "02030131";
    EXPECT_TRUE(DataTest::SameRows(
        DataTest::TRawDb(historyPath).Rows("SELECT lower(hex(Columns)), lower(hex(Entries)) FROM ChangeBatch"),
        {{S(columns), S(entry)}}));
    struct Case {
        const char* name;
        std::string columns, entries;
        const char* detail;
    } cases[] = {
        {"unknown operation", columns, "78" + entry.substr(2), "unknown operation 0x78 of its entries at byte 0)"},
        {"non-shortest count", columns, "69" "8100" + entry.substr(4), "a value count has a non-minimal encoding"},
        {"column out of range", columns, "69" "01" "030106" + entry.substr(10), "column number 3 of 3 columns"},
        {"column twice", columns, entry.substr(0, 12) + "03" "000106" "00030141" "02030131", "column number 0 given twice"},
        {"more values than columns", columns, "69" "04" + entry.substr(4), "4 values for 3 columns"},
        {"unknown value tag", columns, "69" "01" "000806" + entry.substr(10), "unknown value tag 0x08"},
        {"insert with old values", columns, "69" "01" "000106" "01" "000106" + entry.substr(12),
         "an insert entry with 1 old and 3 new values for 3 columns"},
        {"insert of some columns", columns, "69" "01" "000106" "00" "01" "000106", "an insert entry with 0 old and 1 new"},
        {"truncated", columns, entry.substr(0, entry.size() - 2), "truncated while reading a text value"},
        {"more entries than numbers", columns, entry + entry, "more entries than the 1 of its sequence numbers"},
        {"fewer entries than numbers", columns, "", "0 entries for the 1 sequence numbers 1 to 1"},
        {"no columns", "00", entry, "the column count is 0"},
        // Found by fuzz_history: the name would be no JSON member name in the read.
        {"column name not UTF-8", "03" "09" "ac9a8b8b696e674944" "044e616d65" "0556616c7565", entry,
         "a column name that is not UTF-8 of its column names at byte 11"},
        {"bytes after the columns", columns + "00", entry, "1 bytes after the last column"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataTest::TRawDb(historyPath)
            .Exec("UPDATE ChangeBatch SET Columns = x'" + c.columns + "', Entries = x'" + c.entries + "'");
        TServerMethods1 module;
        EXPECT_THAT(DataTest::MessageOf<EFDException>([&] { module.GetChangeHistory(0, ""); }),
                    ::testing::AllOf(::testing::HasSubstr("The change history file is damaged: the batch of entries "
                                                          "from 1 cannot be read ("),
                                     ::testing::HasSubstr(c.detail)));
    }
}

// A large value kept deflated (tags 06 TEXT, 07 BLOB: its size, the deflated length, one zlib
// stream) reads back exactly, as a large value kept as it is (every batch written before values
// were deflated) does; each of its fields damaged is reported as damage.
TEST_F(ChangeHistoryTest, ADeflatedValueIsReadBackExactlyAndCheckedWhole) {
    TChangeSet set;
    set["Settings"].AppendInsert({I{3}, S("A"), S("1")});
    Plain(set.deltas);
    const auto hex = [](std::string_view bytes) {
        std::string out;
        for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
        return out;
    };
    const auto varint = [](std::uint64_t n) {
        std::string out;
        for (; n >= 0x80; n >>= 7) out += fmt::format("{:02x}", (n & 0x7F) | 0x80);
        return out + fmt::format("{:02x}", n);
    };
    const std::size_t mib = std::size_t{1} << 20;
    const std::string value(mib, 'v');
    const std::string stream = Transfer::Deflate(value);
    const std::string longer = Transfer::Deflate(value + "v"), shorter = Transfer::Deflate(value.substr(1));
    // The insert of SettingID 3, Name "A" and the Value given.
    const auto batch = [&](const std::string& valueHex) {
        return "69" "01" "000106" "00" "03" "000106" "01030141" "02" + valueHex;
    };
    const auto deflated = [&](const char* tag, std::uint64_t size, std::string_view form) {
        return tag + varint(size) + varint(form.size()) + hex(form);
    };
    std::string flipped = stream;
    flipped.back() = static_cast<char>(flipped.back() ^ 1); // its Adler-32
    struct Case {
        const char* name;
        std::string value;
        std::string expected; // the Value's JSON, or the damage reported
    } cases[] = {
        {"text", deflated("06", mib, stream), FireDAC::ValueJSON(value)},
        {"blob", deflated("07", mib, stream), FireDAC::ValueJSON(TBytes(value.begin(), value.end()))},
        {"kept as it is", "03" + varint(mib) + hex(value), FireDAC::ValueJSON(value)},
        {"below the size deflated", deflated("06", mib - 1, shorter),
         "a deflated value of 1048575 bytes (values of 1048576 to 1000000000 bytes are deflated)"},
        {"beyond a value's size", deflated("06", 1000000001, stream), "a deflated value of 1000000001 bytes"},
        {"giving more", deflated("06", mib, longer), "a deflated value giving more than its 1048576 bytes"},
        {"giving less", deflated("06", mib + 1, stream), "a deflated value giving less than its 1048577 bytes"},
        {"damaged check sum", deflated("06", mib, flipped), "a deflated value whose zlib stream is damaged"},
        {"stream cut off", deflated("06", mib, std::string_view(stream).substr(0, stream.size() - 4)),
         "a deflated value whose zlib stream is damaged"},
        {"bytes after the stream", deflated("06", mib, stream + '\0'), "bytes after the zlib stream of a deflated value"},
        {"length past the end", "06" + varint(mib) + varint(stream.size() + 1) + hex(stream),
         "truncated while reading a deflated value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataTest::TRawDb(historyPath).Exec("UPDATE ChangeBatch SET Entries = x'" + batch(c.value) + "'");
        if (c.expected.front() == '"' || c.expected.front() == '{') { // a value's JSON: it reads back
            const std::vector<TFDRow> entries = History({9});
            ASSERT_EQ(entries.size(), 1u);
            EXPECT_EQ(std::get<S>(entries[0][0]), R"({"SettingID":3,"Name":"A","Value":)" + c.expected + "}");
            continue;
        }
        TServerMethods1 module;
        EXPECT_THAT(DataTest::MessageOf<EFDException>([&] { module.GetChangeHistory(0, ""); }),
                    ::testing::AllOf(::testing::HasSubstr("The change history file is damaged: the batch of entries "
                                                          "from 1 cannot be read ("),
                                     ::testing::HasSubstr(c.expected)));
    }
}

// An insert that leaves the key to SQLite (the delta has no column for it) is recorded under
// the key it was given, by both write operations; a key changed by an update under the new key.
TEST_F(ChangeHistoryTest, AnInsertIsRecordedUnderTheKeyItGotAndAKeyUpdateUnderTheNewKey) {
    TFDTableMeta meta = Settings().Meta;
    meta.Columns.erase(meta.Columns.begin()); // no SettingID
    auto insert = [&](const std::string& name) {
        TChangeSet set;
        set["Settings"] = TFDDelta(meta);
        set["Settings"].AppendInsert({S(name), S("v")});
        return std::move(set.deltas);
    };
    Plain(insert("Plain"));
    Checked("keyless", insert("Checked"));
    const TFDMemTable settings = Settings();
    TFDRow rekeyed = settings.Rows.at(0);
    rekeyed[0] = I{40};
    TChangeSet update;
    update["Settings"].AppendModify(settings.Rows.at(0), rekeyed);
    Plain(update.deltas);
    EXPECT_TRUE(DataTest::SameRows(History({6, 7, 8, 9}),
                                   {{S(R"({"SettingID":3})"), S("insert"), Null, S(R"({"SettingID":3,"Name":"Plain","Value":"v"})")},
                                    {S(R"({"SettingID":4})"), S("insert"), Null, S(R"({"SettingID":4,"Name":"Checked","Value":"v"})")},
                                    {S(R"({"SettingID":40})"), S("update"), S(R"({"SettingID":1})"), S(R"({"SettingID":40})")}}));
}

// Text whose bytes are not UTF-8 is {"$text":"<Base64>"} in every JSON the service writes: the
// history's key and values, and the conflict report.
TEST_F(ChangeHistoryTest, TextThatIsNotUtf8IsWrittenAsTextObjectsSoTheJsonStaysValid) {
    const std::string munich = "M\xFCnchen"; // Windows-1252
    DataTest::TRawDb(path).Exec("UPDATE Settings SET Value = CAST(x'4dfc6e6368656e' AS TEXT) WHERE SettingID = 2");
    const TFDMemTable seen = Settings();
    TFDRow changed = seen.Rows.at(1);
    changed[2] = S("M\xC3\xBCnchen");
    TChangeSet set;
    set["Settings"].AppendModify(seen.Rows.at(1), changed);
    set["Settings"].AppendInsert({Null, S("K\xE9"), S(munich)});
    Checked("bytes", set.deltas);
    const std::vector<TFDRow> entries = History({6, 8, 9});
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(std::get<S>(entries[0][1]), R"({"Value":{"$text":"TfxuY2hlbg=="}})");
    EXPECT_EQ(std::get<S>(entries[0][2]), "{\"Value\":\"M\xC3\xBCnchen\"}");
    EXPECT_EQ(std::get<S>(entries[1][2]), R"({"SettingID":3,"Name":{"$text":"S+k="},"Value":{"$text":"TfxuY2hlbg=="}})");
    for (const TFDRow& row : History()) {
        for (const TFDValue& v : row) {
            if (const auto* text = std::get_if<S>(&v); text && text->starts_with("{")) {
                EXPECT_NO_THROW(boost::json::parse(*text)) << *text;
            }
        }
    }

    // A colleague stored the text in another encoding after it was read.
    DataTest::TRawDb(path).Exec("UPDATE Settings SET Value = CAST(x'4dfc6e6368656e' AS TEXT) WHERE SettingID = 2");
    TFDRow again = changed;
    again[2] = S("Wien");
    TChangeSet stale;
    stale["Settings"].AppendModify(changed, again);
    EXPECT_THAT(DataTest::MessageOf<std::runtime_error>([&] { Checked("stale", stale.deltas); }),
                ::testing::HasSubstr("column \"Value\": original \"M\xC3\xBCnchen\", current "
                                     "{\"$text\":\"TfxuY2hlbg==\"}, intended \"Wien\""));
}

// The conflict check compares as SQLite does: the same number as INTEGER and as REAL is no
// conflict; a number and a text are different.
TEST_F(ChangeHistoryTest, ConflictCheckComparesNumbersAsSqliteDoes) {
    // The REAL column keeps 49 as 49.0, the TEXT column as the text "49".
    DataTest::TRawDb(path).Exec("UPDATE Product SET Price = 49 WHERE ProductID = 1;"
                                "UPDATE Settings SET Value = 49 WHERE SettingID = 1");
    const TFDMemTable products = Products();
    TFDRow read = products.Rows.at(0), written = read;
    read[4] = I{49};
    written[4] = 50.0;
    TChangeSet set;
    set["Products"].AppendModify(read, written);
    Checked("integer-original", set.deltas);
    EXPECT_TRUE(DataTest::SameRows(Raw("SELECT Price FROM Product WHERE ProductID = 1"), {{50.0}}));

    const TFDMemTable settings = Settings();
    TFDRow text = settings.Rows.at(0), number = text;
    text[2] = I{49};
    number[2] = S("50");
    TChangeSet other;
    other["Settings"].AppendModify(text, number);
    EXPECT_THAT(DataTest::MessageOf<std::runtime_error>([&] { Checked("text-against-number", other.deltas); }),
                ::testing::HasSubstr("column \"Value\": original 49, current \"49\", intended \"50\""));
}

// A conflict report shows a long value by its start and its length; the checked operation's
// result (the reply and what the id keeps) is bounded; the log gives a long error by its
// summary.
TEST_F(ChangeHistoryTest, ConflictReportsAndKeptResultsAreBounded) {
    constexpr int kRows = 100;
    const std::string big(300, 'a');
    std::string values;
    for (int i = 0; i < kRows; ++i)
        values += (i ? "," : "") + fmt::format("({}, 'Big{}', '{}')", 10 + i, i, big);
    DataTest::TRawDb(path).Exec("INSERT INTO Settings VALUES " + values);
    const TFDMemTable seen = Settings();
    DataTest::TRawDb(path).Exec("UPDATE Settings SET Value = Value || 'b' WHERE SettingID >= 10"); // a colleague
    TChangeSet set;
    for (const TFDRow& row : seen.Rows) {
        if (std::get<I>(row[0]) < 10) continue;
        TFDRow mine = row;
        mine[2] = S(big + "c");
        set["Settings"].AppendModify(row, mine);
    }
    auto recorder = std::make_shared<TRecordingWriter>();
    LoggerProConfig::ReplaceLogWriter(recorder);
    const std::string reply = DataTest::MessageOf<std::runtime_error>([&] { Checked("big", set.deltas); });
    const std::string shown = "\"" + std::string(256, 'a') + "\"... (301 characters)";
    EXPECT_THAT(reply, ::testing::StartsWith("EFDException Conflict in table \"Settings\", key {\"SettingID\":10}: the "
                                             "row was changed since it was read: column \"Value\": original \"" +
                                             std::string(256, 'a') + "\"... (300 characters), current " + shown +
                                             ", intended " + shown + "\r\n"));
    EXPECT_LE(reply.size(), ChangeHistory::MaxResultBytes);
    EXPECT_THAT(reply, ::testing::ContainsRegex("EFDException [0-9]+ more row errors not shown \\(100 row errors, [0-9]+ bytes in all\\)\r\n$"));
    EXPECT_TRUE(DataTest::SameRows(
        DataTest::TRawDb(historyPath).Rows("SELECT Result FROM ChangeSet WHERE ChangeSetId = 'big'"), {{S(reply)}}));
    EXPECT_EQ(DataTest::MessageOf<std::runtime_error>([&] { Checked("big", set.deltas); }), reply) << "the retry";
    for (const std::string& line : recorder->Lines())
        EXPECT_LE(line.size(), LoggerProConfig::MaxLoggedBytes + 200) << line.substr(0, 200);
    EXPECT_THAT(recorder->Lines(), ::testing::Contains(::testing::ContainsRegex(
                                       "ApplyChangesChecked Exception: EFDException Conflict.*\\[\\.\\.\\. "
                                       "[0-9]+ lines, [0-9]+ bytes in all\\]")));
}

// A history file of the earlier form alone (one row per entry, no batches yet) is read as it is.
TEST_F(ChangeHistoryTest, AFileOfTheEarlierFormAloneIsReadBeforeAnyWrite) {
    DataTest::TRawDb(historyPath)
        .Exec("CREATE TABLE ChangeEntry (Seq INTEGER PRIMARY KEY, Time TEXT NOT NULL, UserName TEXT NOT NULL,"
              " ClientAddress TEXT NOT NULL, ChangeSetId TEXT, TableName TEXT NOT NULL, RowKey TEXT NOT NULL,"
              " Operation TEXT NOT NULL, OldValues TEXT, NewValues TEXT);"
              "INSERT INTO ChangeEntry VALUES"
              " (6, '2020-01-01T00:00:00.000Z', 'old', '10.0.0.1', NULL, 'Settings', '{\"SettingID\":9}', 'delete',"
              "  '{\"SettingID\":9}', NULL);");
    EXPECT_TRUE(DataTest::SameRows(History({0, 2, 5, 7}), {{I{6}, S("old"), S("Settings"), S("delete")}}));
    EXPECT_TRUE(DataTest::SameRows(
        Read([](TServerMethods1& m) { return m.GetChangeHistory(0, "product"); }).Rows, {}));
}

// A history file written before entries were kept in batches: its entries are read first, new
// sequence numbers follow them, and the retention drops them like the others (all of them once
// newer entries exist).
TEST_F(ChangeHistoryTest, EntriesOfAnEarlierFileAreKeptAndContinued) {
    DataTest::TRawDb(historyPath)
        .Exec("CREATE TABLE ChangeEntry (Seq INTEGER PRIMARY KEY, Time TEXT NOT NULL, UserName TEXT NOT NULL,"
              " ClientAddress TEXT NOT NULL, ChangeSetId TEXT, TableName TEXT NOT NULL, RowKey TEXT NOT NULL,"
              " Operation TEXT NOT NULL, OldValues TEXT, NewValues TEXT);"
              "CREATE TABLE ChangeSet (Seq INTEGER PRIMARY KEY, ChangeSetId TEXT NOT NULL UNIQUE, Time TEXT NOT NULL,"
              " UserName TEXT NOT NULL, ClientAddress TEXT NOT NULL, Result TEXT NOT NULL);"
              "INSERT INTO ChangeEntry VALUES"
              " (6, '2020-01-01T00:00:00.000Z', 'old', '10.0.0.1', NULL, 'Settings', '{\"SettingID\":9}', 'delete',"
              "  '{\"SettingID\":9,\"SettingKey\":\"K\",\"SettingValue\":null}', NULL),"
              " (7, '2020-01-02T08:00:00.000Z', 'old', '10.0.0.1', 'x', 'Product', '{\"ProductID\":1}', 'update',"
              "  '{\"Price\":1.0}', '{\"Price\":2.0}');");
    Utils::LicManSettings::HistoryRetentionDays = 0; // kept for now
    TChangeSet set;
    set["Settings"].AppendInsert({I{3}, S("New"), S("v")});
    Plain(set.deltas);
    EXPECT_TRUE(DataTest::SameRows(
        History({0, 2, 4, 5, 7, 8, 9}),
        {{I{6}, S("old"), Null, S("Settings"), S("delete"), S(R"({"SettingID":9,"SettingKey":"K","SettingValue":null})"), Null},
         {I{7}, S("old"), S("x"), S("Product"), S("update"), S(R"({"Price":1.0})"), S(R"({"Price":2.0})")},
         {I{8}, S("admin"), Null, S("Settings"), S("insert"), Null,
          S(R"({"SettingID":3,"Name":"New","Value":"v"})")}}));
    EXPECT_TRUE(DataTest::SameRows(History({0}, 7), {{I{7}}, {I{8}}}));

    Utils::LicManSettings::HistoryRetentionDays = 30;
    TChangeSet more;
    more["Settings"].AppendInsert({I{4}, S("Newer"), S("w")});
    Plain(more.deltas);
    EXPECT_TRUE(DataTest::SameRows(Seqs(), {{I{8}}, {I{9}}}));
}

TEST_F(ChangeHistoryTest, HistoryFileLiesBesideTheLicenceDatabase) {
    EXPECT_EQ(ChangeHistory::HistoryFileName("/var/lib/MQ2V/Data/DBQuarnbase.sdb"),
              "/var/lib/MQ2V/Data/DBQuarnbase.history.sdb");
    EXPECT_EQ(ChangeHistory::HistoryFileName("/data/licences"), "/data/licences.history");
    EXPECT_EQ(ChangeHistory::HistoryFileName("/data/v1.2/lic.db"), "/data/v1.2/lic.history.db");
}

} // namespace
