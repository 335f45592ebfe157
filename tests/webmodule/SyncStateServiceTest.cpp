// GetSyncState against the real service: whether a copy read at one state can be brought up to
// date from the change history, when only the service writes, when another program writes the
// file, when the history is pruned past the copy, after a restart, and with several clients
// writing and asking at once.
#include "FireDAC.JSON.h"
#include "FireDAC.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace ServiceTest {
namespace {

const std::string kRest = "/ds_manager/rest/TServerMethods1/";

THeaders Auth() { return {{"Authorization", BasicAuth("admin", "Pa55:word")}}; }

struct TSync {
    std::int64_t First = 0, Last = 0;
    std::optional<std::int64_t> Stamp, Epoch, EpochStamp;
    std::int64_t Run = 0;
};

std::optional<std::int64_t> IntegerOf(const FireDAC::TFDValue& v) {
    const auto* i = std::get_if<std::int64_t>(&v);
    return i ? std::optional(*i) : std::nullopt;
}

// What a client decides with a copy read at "at": true when the entries after at.Last bring it
// to "now", as docs/protocol.md tells client authors.
bool Covers(const TSync& at, const TSync& now) {
    if (!now.Epoch) return false;
    const bool same = at.Epoch ? at.Epoch == now.Epoch : at.Stamp && at.Run == now.Run && at.Stamp == now.EpochStamp;
    return same && now.Last >= at.Last && (now.Last == at.Last || now.First <= at.Last + 1);
}

class SyncStateTest : public ::testing::Test {
protected:
    void Start(const std::string& extra = {}) {
        settings_.Extra = extra;
        service_.emplace(settings_);
    }
    void SetUp() override {
        db_ = dir_.Path() / "sync.sdb";
        settings_ = EmptyDatabaseSettings(db_);
    }

    TReply Call(std::string_view method, std::string_view target, std::string_view body = {}) {
        return Http(service_->Port(), method, target, Auth(), body);
    }

    TSync State() {
        const TReply reply = Call("GET", kRest + "GetSyncState");
        EXPECT_EQ(reply.Status, 200) << reply.Body;
        if (reply.Status != 200) return {};
        const FireDAC::TFDMemTableList tables = FireDAC::DataSetsFromJSON(reply.Json.at("result").at(0));
        EXPECT_EQ(tables.size(), 1u);
        if (tables.empty()) return {};
        EXPECT_EQ(tables[0].first, "SyncState");
        const FireDAC::TFDMemTable& t = tables[0].second;
        EXPECT_EQ(t.Meta.Columns.size(), 6u);
        EXPECT_EQ(t.Rows.size(), 1u);
        if (t.Rows.size() != 1 || t.Meta.Columns.size() != 6) return {};
        const FireDAC::TFDRow& r = t.Rows[0];
        EXPECT_EQ(IntegerOf(r[3]).has_value(), IntegerOf(r[4]).has_value()) << "an epoch has its stamp";
        return {IntegerOf(r[0]).value_or(-1), IntegerOf(r[1]).value_or(-1), IntegerOf(r[2]), IntegerOf(r[3]),
                IntegerOf(r[4]), IntegerOf(r[5]).value_or(-1)};
    }

    // One change set inserting n settings rows from id on (none: five empty deltas), through the
    // service.
    void Insert(std::int64_t id, int n = 1) {
        if (!meta_) {
            const TReply read = Call("GET", kRest + "GetSettings");
            meta_ = FireDAC::DataSetsFromJSON(read.Json.at("result").at(0)).at(0).second.Meta;
        }
        FireDAC::TFDJSONDeltas deltas;
        FireDAC::TFDDelta settings(*meta_);
        for (int k = 0; k < n; ++k)
            settings.AppendInsert({id + k, std::string("Sync") + std::to_string(id + k), std::string("v")});
        for (const char* name : {"License", "LicenseStat"}) deltas.Add(name, FireDAC::TFDDelta(*meta_));
        deltas.Add("Settings", std::move(settings));
        for (const char* name : {"Products", "Company"}) deltas.Add(name, FireDAC::TFDDelta(*meta_));
        const TReply applied =
            Call("POST", kRest + "%22ApplyChangesLicenseStats%22", boost::json::serialize(FireDAC::DeltasToJSON(deltas)));
        ASSERT_EQ(applied.Status, 200) << applied.Body;
    }

    // Another program writes the licence database.
    void WriteOutside(const std::string& sql) {
        const std::string command = "sqlite3 -cmd '.timeout 10000' '" + db_.string() + "' \"" + sql + "\" >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    TTempDir dir_;
    fs::path db_;
    TSettings settings_;
    std::optional<TService> service_;
    std::optional<FireDAC::TFDTableMeta> meta_;
};

TEST_F(SyncStateTest, OnlyTheServiceWritingTheHistoryCoversEveryCopy) {
    Start();
    const TSync fresh = State();
    EXPECT_EQ(fresh.First, 0);
    EXPECT_EQ(fresh.Last, 0);
    ASSERT_TRUE(fresh.Stamp);
    EXPECT_FALSE(fresh.Epoch) << "no history file yet, so no epoch until the first write";
    EXPECT_EQ(State().Stamp, fresh.Stamp) << "reading changes nothing";

    Insert(100);
    const TSync a = State();
    ASSERT_TRUE(a.Epoch);
    EXPECT_EQ(a.First, 1);
    EXPECT_EQ(a.Last, 1);
    EXPECT_NE(a.Stamp, fresh.Stamp);
    EXPECT_EQ(a.EpochStamp, fresh.Stamp) << "the first write began the epoch";
    EXPECT_TRUE(Covers(fresh, a)) << "a copy read before the first write is followed";
    Insert(101, 3);
    Insert(104);
    const TSync b = State();
    EXPECT_EQ(b.Epoch, a.Epoch);
    EXPECT_EQ(b.Last, 5);
    EXPECT_EQ(*b.Stamp, *a.Stamp + 2) << "one step per write call";
    EXPECT_TRUE(Covers(a, b));
    EXPECT_TRUE(Covers(b, b));

    // A change set that changes no row of the licence database still moves the stamp by its
    // one step, so that the history's account of the file stays exact.
    Insert(0, 0);
    const TSync empty = State();
    EXPECT_EQ(*empty.Stamp, *b.Stamp + 1);
    EXPECT_EQ(empty.Epoch, b.Epoch);
    EXPECT_EQ(empty.Last, b.Last);
    EXPECT_TRUE(Covers(b, empty));

    // A call that fails as a whole (a missing delta) leaves the state as it was.
    EXPECT_EQ(Call("POST", kRest + "%22ApplyChangesLicenseStats%22", "{}").Status, 500);
    const TSync c = State();
    EXPECT_EQ(c.Stamp, empty.Stamp);
    EXPECT_EQ(c.Epoch, b.Epoch);
    EXPECT_EQ(c.Last, b.Last);
}

TEST_F(SyncStateTest, AnotherProgramsWriteIsToldAtOnceAndAfterTheServiceWritesAgain) {
    Start();
    Insert(200);
    const TSync a = State();
    ASSERT_TRUE(a.Epoch);

    WriteOutside("UPDATE Settings SET Value = 'outside' WHERE SettingID = 200");
    const TSync outside = State();
    EXPECT_NE(outside.Stamp, a.Stamp);
    EXPECT_FALSE(outside.Epoch) << "the file holds a write the history does not";
    EXPECT_EQ(outside.Last, a.Last);
    EXPECT_FALSE(Covers(a, outside));

    // The service writes again: a new epoch, which no copy from before the other program's
    // write shares; a copy read after it (while no epoch was named) is where the epoch began.
    Insert(201);
    const TSync b = State();
    ASSERT_TRUE(b.Epoch);
    EXPECT_NE(b.Epoch, a.Epoch);
    EXPECT_EQ(b.EpochStamp, outside.Stamp);
    EXPECT_FALSE(Covers(a, b));
    EXPECT_TRUE(Covers(outside, b));
    Insert(202);
    EXPECT_TRUE(Covers(b, State()));

    // Writes of the other program between two of the service's: the second begins an epoch. A
    // copy read between two of those writes is not where it began.
    WriteOutside("UPDATE Settings SET Value = 'again' WHERE SettingID = 201");
    const TSync between = State();
    EXPECT_FALSE(between.Epoch);
    WriteOutside("UPDATE Settings SET Value = 'and again' WHERE SettingID = 201");
    Insert(203);
    const TSync c = State();
    EXPECT_FALSE(Covers(b, c));
    EXPECT_FALSE(Covers(between, c));
    EXPECT_TRUE(c.Epoch);
    EXPECT_EQ(c.Run, between.Run);

    // A transaction of the other program that changes nothing leaves the stamp alone.
    WriteOutside("BEGIN; SELECT count(*) FROM Settings; COMMIT;");
    EXPECT_TRUE(Covers(c, State()));
}

TEST_F(SyncStateTest, AHistoryPrunedPastTheCopyDoesNotCoverIt) {
    // Whole batches go once all their entries are older than the newest two.
    Start("HistoryMaxEntries=2\n");
    Insert(300);
    const TSync a = State();
    Insert(301);
    EXPECT_TRUE(Covers(a, State()));
    Insert(302);
    Insert(303);
    const TSync pruned = State();
    EXPECT_EQ(pruned.Epoch, a.Epoch);
    EXPECT_GT(pruned.First, a.Last + 1);
    EXPECT_FALSE(Covers(a, pruned));
}

TEST_F(SyncStateTest, ARestartBeginsANewEpoch) {
    Start();
    Insert(400);
    const TSync a = State();
    ASSERT_TRUE(a.Epoch);
    service_.reset();
    Start();
    // The run's epoch begins at its start (the history file is there): a copy read before its
    // first write is followed, one from before the restart is not (a file restored while the
    // service was stopped would look the same).
    const TSync restarted = State();
    EXPECT_EQ(restarted.Stamp, a.Stamp);
    ASSERT_TRUE(restarted.Epoch);
    EXPECT_NE(restarted.Epoch, a.Epoch);
    EXPECT_NE(restarted.Run, a.Run);
    EXPECT_EQ(restarted.EpochStamp, a.Stamp);
    EXPECT_FALSE(Covers(a, restarted));
    Insert(401);
    const TSync b = State();
    EXPECT_EQ(b.Epoch, restarted.Epoch);
    EXPECT_TRUE(Covers(restarted, b));
}

TEST_F(SyncStateTest, SeveralClientsWritingAndAskingAtOnceSeeConsistentStates) {
    Start();
    Insert(1000); // the epoch begins
    const TSync first = State();
    ASSERT_TRUE(first.Epoch);
    constexpr int Writers = 4, WritesEach = 8, Readers = 4;
    std::atomic<bool> done{false};
    std::vector<std::vector<TSync>> seen(Readers);
    std::vector<std::thread> threads;
    for (int r = 0; r < Readers; ++r)
        threads.emplace_back([&, r] {
            while (!done) seen[r].push_back(State());
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w)
        writers.emplace_back([&, w] {
            for (int k = 0; k < WritesEach; ++k) Insert(2000 + w * 100 + k);
        });
    for (std::thread& t : writers) t.join();
    done = true;
    for (std::thread& t : threads) t.join();
    const TSync last = State();
    EXPECT_EQ(last.Last, first.Last + Writers * WritesEach);
    EXPECT_EQ(*last.Stamp - *first.Stamp, Writers * WritesEach);
    // Each write call adds one entry and one step of the stamp: a state whose stamp and last
    // sequence were not read together would break this.
    std::size_t states = 0;
    for (const std::vector<TSync>& one : seen)
        for (const TSync& s : one) {
            ++states;
            ASSERT_TRUE(s.Epoch);
            EXPECT_EQ(*s.Epoch, *first.Epoch);
            EXPECT_EQ(*s.Stamp - s.Last, *first.Stamp - first.Last);
            EXPECT_TRUE(Covers(s, last));
        }
    EXPECT_GT(states, 0u);
}

} // namespace
} // namespace ServiceTest
