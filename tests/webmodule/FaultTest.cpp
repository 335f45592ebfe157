// The real service under faults: killed at each moment of its first two-file commit and
// restarted (the licence database and the change history must agree, be readable at once, and
// leave no SQLite file behind), change applications queued behind another program's reader,
// and its wall clock stepped a year either way while it runs.
#include "FireDAC.JSON.h"
#include "FireDAC.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;

const std::string kRest = "/ds_manager/rest/TServerMethods1/";

THeaders Auth() { return {{"Authorization", BasicAuth("admin", "Pa55:word")}}; }

// A change set inserting one setting of that name; the other deltas are empty.
std::string InsertSetting(std::uint16_t port, const std::string& name) {
    const TReply settings = Http(port, "GET", kRest + "GetSettings", Auth());
    const FireDAC::TFDTableMeta meta = FireDAC::DataSetsFromJSON(settings.Json.at("result").at(0)).at(0).second.Meta;
    FireDAC::TFDJSONDeltas deltas;
    for (const char* delta : {"License", "LicenseStat"}) deltas.Add(delta, FireDAC::TFDDelta(meta));
    FireDAC::TFDDelta insert(meta);
    insert.AppendInsert({FireDAC::TFDValue{}, name, std::string("v")});
    deltas.Add("Settings", std::move(insert));
    for (const char* delta : {"Products", "Company"}) deltas.Add(delta, FireDAC::TFDDelta(meta));
    return boost::json::serialize(FireDAC::DeltasToJSON(deltas));
}

TReply ApplyChecked(std::uint16_t port, const std::string& id, const std::string& body) {
    return Http(port, "POST", kRest + "%22ApplyChangesChecked%22/" + id, Auth(), body);
}

// The change-set ids of the history's entries, in the order of their sequence numbers.
std::vector<std::string> HistoryIds(std::uint16_t port) {
    const TReply reply = Http(port, "GET", kRest + "GetChangeHistory/0/null", Auth());
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    std::vector<std::string> ids;
    if (reply.Status != 200) return ids;
    const FireDAC::TFDMemTableList list = FireDAC::DataSetsFromJSON(reply.Json.at("result").at(0));
    for (const FireDAC::TFDRow& row : list.at(0).second.Rows) ids.push_back(std::get<std::string>(row.at(4)));
    return ids;
}

std::int64_t SettingsNamed(const fs::path& db, const std::string& name) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db.string().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT count(*) FROM Settings WHERE Name = ?1", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return n;
}

// The files SQLite leaves beside the databases while a commit is unfinished.
std::vector<std::string> Leftovers(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.find("-mj") != std::string::npos || name.find("-journal") != std::string::npos)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> FaultAt(const std::string& moment) {
    std::map<std::string, std::string> env = Preloading(QUARN_FAULT_VFS);
    env["QUARN_FAULT_AT"] = moment;
    return env;
}

// Killed at each moment of the first checked change application on a database without a
// history (a commit of the two files through a super-journal), then restarted: the first read
// gives the history as committed (nothing before the commit point, everything after it), the
// licence database agrees, the next write leaves no journal or super-journal behind, and the
// killed change set sent again with its id is applied exactly once in all.
TEST(CrashTest, KilledDuringTheFirstCommitTheHistoryIsRightOnTheFirstRead) {
    struct Case {
        std::string moment;
        bool committed;
    };
    for (const Case& c : std::vector<Case>{{"super-journal-written", false},
                                           {"database-written", false},
                                           {"history-written", false},
                                           {"super-journal-deleted", true}}) {
        SCOPED_TRACE(c.moment);
        TTempDir dir;
        const fs::path db = dir.Path() / "crash.sdb";
        const fs::path history = dir.Path() / "crash.history.sdb";
        TSettings settings = EmptyDatabaseSettings(db);
        {
            TService killed(settings, FaultAt(c.moment));
            const std::string body = InsertSetting(killed.Port(), "crash");
            EXPECT_ANY_THROW(ApplyChecked(killed.Port(), "crash-1", body)) << "the service was not killed";
        }
        // What the kill left: the files of an unfinished commit.
        const std::vector<std::string> left = Leftovers(dir.Path());
        if (c.moment == "super-journal-written") {
            EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](auto& n) { return n.find("-mj") != std::string::npos; }));
        }
        if (c.moment == "history-written") {
            EXPECT_GT(fs::file_size(history), 0u);
            EXPECT_TRUE(std::find(left.begin(), left.end(), "crash.history.sdb-journal") != left.end());
        }

        TService restarted(settings);
        // The start removes what SQLite no longer needs (rolling back what it does need first):
        // nothing is left, also after reads alone.
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
        const std::vector<std::string> committed = c.committed ? std::vector<std::string>{"crash-1"}
                                                               : std::vector<std::string>{};
        EXPECT_EQ(HistoryIds(restarted.Port()), committed);
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
        EXPECT_EQ(SettingsNamed(db, "crash"), c.committed ? 1 : 0);

        const std::string body = InsertSetting(restarted.Port(), "crash");
        const TReply next = ApplyChecked(restarted.Port(), "after-1", InsertSetting(restarted.Port(), "after"));
        EXPECT_EQ(next.Status, 200) << next.Body;
        EXPECT_EQ(Leftovers(dir.Path()), std::vector<std::string>{});
        const TReply retry = ApplyChecked(restarted.Port(), "crash-1", body);
        EXPECT_EQ(retry.Status, 200) << retry.Body;
        EXPECT_EQ(SettingsNamed(db, "crash"), 1);
        std::vector<std::string> all = {"crash-1", "after-1"};
        if (!c.committed) all = {"after-1", "crash-1"};
        EXPECT_EQ(HistoryIds(restarted.Port()), all);
        if (c.moment == "super-journal-written") {
            const std::string log = restarted.Log("TQuarnRestSrvcManager");
            EXPECT_NE(log.find("[WARNING] Removed " + (dir.Path() / "crash.sdb-mj").string()), std::string::npos) << log;
            EXPECT_NE(log.find("crash.sdb-journal, left by a crash and no longer needed by SQLite"), std::string::npos)
                << log;
        }
    }
}

// Another program holds a read transaction most of the time (0.7 s of every 0.8 s): change
// applications sent one after another while it reads all succeed, and are committed in the
// order they arrived, each waiting for the one before it rather than racing it.
TEST(WriteTurnTest, AppliesQueuedBehindAnOutsideReaderAllSucceedInArrivalOrder) {
    TTempDir dir;
    const fs::path db = dir.Path() / "turn.sdb";
    TSettings settings = EmptyDatabaseSettings(db);
    TService service(settings);
    const std::uint16_t port = service.Port();
    constexpr int Applies = 5;
    std::vector<std::string> bodies;
    for (int i = 0; i < Applies; ++i) bodies.push_back(InsertSetting(port, "turn-" + std::to_string(i)));
    ASSERT_EQ(ApplyChecked(port, "first", InsertSetting(port, "first")).Status, 200); // the history exists

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(db.string().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(raw, 10000);
        while (!stop) {
            sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
            if (sqlite3_exec(raw, "SELECT count(*) FROM Settings", nullptr, nullptr, nullptr) == SQLITE_OK) ++reads;
            std::this_thread::sleep_for(700ms);
            sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
            std::this_thread::sleep_for(100ms);
        }
        sqlite3_close(raw);
    });
    while (reads == 0) std::this_thread::sleep_for(10ms);

    std::vector<int> statuses(Applies);
    std::vector<std::thread> writers;
    for (int i = 0; i < Applies; ++i) {
        writers.emplace_back([&, i] {
            const TReply reply = ApplyChecked(port, "turn-" + std::to_string(i), bodies[static_cast<std::size_t>(i)]);
            statuses[static_cast<std::size_t>(i)] = reply.Status;
        });
        std::this_thread::sleep_for(150ms); // each arrives after the one before
    }
    for (std::thread& t : writers) t.join();
    stop = true;
    reader.join();

    EXPECT_EQ(statuses, std::vector<int>(Applies, 200));
    std::vector<std::string> want{"first"};
    for (int i = 0; i < Applies; ++i) want.push_back("turn-" + std::to_string(i));
    EXPECT_EQ(HistoryIds(port), want);
}

// Another program holds a write transaction for 1.5 s while two applications arrive: they wait
// for its commit and then succeed, and its commit is not held up by them (a writer of ours that
// kept a shared lock while waiting for the write lock would make both sides wait until a busy
// timeout failed one of them).
TEST(WriteTurnTest, AppliesWaitForAnOutsideWriterAndBothSidesCommit) {
    TTempDir dir;
    const fs::path db = dir.Path() / "outside.sdb";
    TSettings settings = EmptyDatabaseSettings(db);
    TService service(settings);
    const std::uint16_t port = service.Port();
    ASSERT_EQ(ApplyChecked(port, "first", InsertSetting(port, "first")).Status, 200); // the history exists
    const std::string bodies[] = {InsertSetting(port, "during-0"), InsertSetting(port, "during-1")};

    std::atomic<bool> holding{false};
    int outsideCommit = -1;
    std::thread outside([&] {
        sqlite3* raw = nullptr;
        sqlite3_open_v2(db.string().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(raw, 10000);
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_exec(raw, "INSERT INTO Settings (Name, Value) VALUES ('outside', 'x')", nullptr, nullptr, nullptr);
        holding = true;
        std::this_thread::sleep_for(1500ms);
        outsideCommit = sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    });
    while (!holding) std::this_thread::sleep_for(10ms);

    int statuses[2] = {0, 0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
        writers.emplace_back([&, i] { statuses[i] = ApplyChecked(port, "during-" + std::to_string(i), bodies[i]).Status; });
        std::this_thread::sleep_for(100ms);
    }
    for (std::thread& t : writers) t.join();
    outside.join();

    EXPECT_EQ(outsideCommit, SQLITE_OK);
    EXPECT_EQ(statuses[0], 200);
    EXPECT_EQ(statuses[1], 200);
    EXPECT_EQ(SettingsNamed(db, "outside"), 1);
    EXPECT_EQ(HistoryIds(port), (std::vector<std::string>{"first", "during-0", "during-1"}));
}

// ---- the wall clock stepped ------------------------------------------------------------------

constexpr std::int64_t kYear = 366 * 24 * 3600;

// The service's wall clock (through the clock shim), set by SetOffset while it runs.
class TSteppedClock {
public:
    explicit TSteppedClock(const fs::path& folder) : file_(folder / "clock-offset") { SetOffset(0); }
    std::map<std::string, std::string> Environment() const {
        std::map<std::string, std::string> env = Preloading(QUARN_CLOCK_SHIM);
        env["QUARN_CLOCK_OFFSET_FILE"] = file_.string();
        return env;
    }
    void SetOffset(std::int64_t seconds) {
        std::ofstream(file_) << seconds;
        std::this_thread::sleep_for(100ms); // the shim reads the file again within 20 ms
    }

private:
    fs::path file_;
};

// With the default retention (365 days), the wall clock stepped a year forward and then back to
// the true time, or a year back and then forward again, while the service runs: every entry
// and every change-set id stays, a change set sent again with its id is not applied again, and
// the step is logged with its size.
TEST(ClockStepTest, AYearEitherWayDropsNoEntryAndNoChangeSetId) {
    for (const std::int64_t step : {kYear, -kYear}) {
        SCOPED_TRACE(step);
        TTempDir dir;
        const fs::path db = dir.Path() / "clock.sdb";
        TSteppedClock clock(dir.Path());
        TService service(EmptyDatabaseSettings(db), clock.Environment());
        const std::uint16_t port = service.Port();
        const std::string before = InsertSetting(port, "before");
        ASSERT_EQ(ApplyChecked(port, "before-1", before).Status, 200);

        clock.SetOffset(step);
        const std::string stepped = InsertSetting(port, "stepped");
        ASSERT_EQ(ApplyChecked(port, "stepped-1", stepped).Status, 200);
        EXPECT_EQ(HistoryIds(port), (std::vector<std::string>{"before-1", "stepped-1"}));
        EXPECT_EQ(ApplyChecked(port, "before-1", before).Status, 200);
        EXPECT_EQ(SettingsNamed(db, "before"), 1) << "the change set was applied again";

        clock.SetOffset(0);
        ASSERT_EQ(ApplyChecked(port, "back-1", InsertSetting(port, "back")).Status, 200);
        EXPECT_EQ(HistoryIds(port), (std::vector<std::string>{"before-1", "stepped-1", "back-1"}));
        EXPECT_EQ(ApplyChecked(port, "stepped-1", stepped).Status, 200);
        EXPECT_EQ(ApplyChecked(port, "before-1", before).Status, 200);
        EXPECT_EQ(SettingsNamed(db, "stepped"), 1);
        EXPECT_EQ(SettingsNamed(db, "before"), 1);

        service.Stop();
        // The step to a new day rotates the log files: the line may be in any of them.
        std::string log;
        for (const auto& entry : fs::directory_iterator(service.Folder() / "logs"))
            if (entry.path().string().ends_with(".TServerMethods1.log")) {
                std::ifstream in(entry.path());
                log += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        EXPECT_NE(log.find(step > 0 ? "The wall clock stepped by +366 days" : "The wall clock stepped by -366 days"),
                  std::string::npos)
            << log;
    }
}

// The guard holds back no pruning that is due: entries written a year and more ago (by a clock
// set back then) go with the first write after a start at the true time.
TEST(ClockStepTest, EntriesOlderThanTheRetentionStillGo) {
    TTempDir dir;
    const fs::path db = dir.Path() / "clock.sdb";
    TSteppedClock clock(dir.Path());
    const TSettings settings = EmptyDatabaseSettings(db);
    clock.SetOffset(-kYear);
    {
        TService service(settings, clock.Environment());
        ASSERT_EQ(ApplyChecked(service.Port(), "old-1", InsertSetting(service.Port(), "old")).Status, 200);
    }
    clock.SetOffset(0);
    TService service(settings, clock.Environment());
    ASSERT_EQ(ApplyChecked(service.Port(), "new-1", InsertSetting(service.Port(), "new")).Status, 200);
    EXPECT_EQ(HistoryIds(service.Port()), (std::vector<std::string>{"new-1"}));
}

} // namespace
} // namespace ServiceTest
