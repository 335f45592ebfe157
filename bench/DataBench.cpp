// Speed of the licence data service against lower bounds measured in the same run, in pairs
// run alternately (median of the per-pair ratios):
// - GetLicenses (open, query, store, compress, encode; results not kept) against the fused C
//   pipeline of FusedLowerBound.c (open, step every row into the storage, libdeflate level 6,
//   Base64 lines); goal at most 1.15 times.
// - ApplyChangesLicenseStats with 10,000 inserted LicenseStat rows against a prepared INSERT of
//   the same rows in one transaction; goal at most 1.5 times.
// - ApplyChangesChecked with the change history (and ApplyChangesLicenseStats with it) on the
//   same 10,000 inserts against ApplyChangesLicenseStats without history; goal at most 1.5 times.
// With QUARN_BENCH_DB (and QUARN_BENCH_GUID) set, "GetLicenses/InProcess" and
// "GetLicenseStats/InProcess" measure whole calls (results not kept) on that database for the
// HTTP benchmark, and "FusedGetLicenses/InProcess" and "FusedGetLicenseStats/InProcess" the
// fused C pipeline on the same reads.
#include <cstring>
#include <filesystem>

#include <boost/json/serialize.hpp>
#include <openssl/evp.h>
#include <sqlite3.h>

#include "BenchSupport.h"
#include "ChangeHistory.h"
#include "FireDAC.JSON.h"
#include "FireDAC.Storage.h"
#include "FusedLowerBound.h"
#include "ServerMethodsUnit1.h"

namespace {

using ServerMethodsUnit1::TServerMethods1;

constexpr const char* Pragmas =
    "PRAGMA cache_size = 10000; PRAGMA locking_mode = Exclusive; PRAGMA synchronous = Full;"
    "PRAGMA journal_mode = Delete; PRAGMA foreign_keys = On;";

sqlite3* OpenRaw(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(db, Pragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_busy_timeout(db, 10000);
    return db;
}

// The whole call: open, query, store, compress, encode.
std::size_t WholeCall() {
    TServerMethods1 module;
    module.Connection.ResultCache = nullptr; // every call reads and encodes
    FireDAC::TFDJSONDataSets list = module.GetLicenses();
    boost::json::object json = FireDAC::DataSetsToJSON(list);
    const std::size_t size = json.at("FDQueryLicenses").as_string().size();
    benchmark::DoNotOptimize(json);
    return size;
}

// The fused C pipeline on the same read.
void LowerBound(const std::string& path, const char* sql = "SELECT * FROM License", const char* parameter = nullptr) {
    char* text = nullptr;
    const std::size_t length = FusedLowerBoundRead(path.c_str(), sql, parameter, &text);
    if (length == 0) throw std::runtime_error("the fused lower bound failed on " + path);
    benchmark::DoNotOptimize(text);
    std::free(text);
}

void GetLicenses(benchmark::State& state) {
    const std::string path = Bench::DemoDb(state.range(0), 0);
    Bench::UseDatabase(path);
    std::size_t textBytes = 0;
    Bench::Paired(
        state, [&] { textBytes = WholeCall(); }, [&] { LowerBound(path); }, [] {});
    state.counters["text_MB"] = static_cast<double>(textBytes) / 1e6;
}

constexpr int InsertedStats = 10000;
const char* const DeltaNames[] = {"License", "LicenseStat", "Settings", "Products", "Company"};

struct TStatRows {
    std::string base;                 // database the rows go into (100 licences, no statistics)
    FireDAC::TFDJSONDeltas deltas;    // "LicenseStat" with the inserts, the other four empty
    std::vector<FireDAC::TFDRow> rows;
};

const TStatRows& StatRows() {
    static const TStatRows rows = [] {
        TStatRows r;
        r.base = Bench::DemoDb(100, 0);
        Bench::UseDatabase(r.base);
        TServerMethods1 module;
        FireDAC::TFDJSONDataSets licences = module.GetLicenses();
        const FireDAC::TFDMemTable table = FireDAC::DataSetsFromJSON(FireDAC::DataSetsToJSON(licences)).at(0).second;
        FireDAC::TFDJSONDataSets stats = module.GetLicenseStats("");
        const FireDAC::TFDTableMeta meta = FireDAC::DataSetsFromJSON(FireDAC::DataSetsToJSON(stats)).at(0).second.Meta;
        FireDAC::TFDDelta delta(meta);
        for (int i = 0; i < InsertedStats; ++i) {
            FireDAC::TFDRow row = {std::monostate{}, table.Rows[static_cast<std::size_t>(i) % table.Rows.size()][0],
                                   "WS-" + std::to_string(i), std::string("2024-03-05T10:00:00"),
                                   std::int64_t{i}, i * 0.25, std::string("4.0.1")};
            r.rows.push_back(row);
            delta.AppendInsert(std::move(row));
        }
        for (const char* name : DeltaNames)
            r.deltas.Add(name, std::string(name) == "LicenseStat" ? delta : FireDAC::TFDDelta(meta));
        return r;
    }();
    return rows;
}

void PreparedInsert(const std::string& path, const std::vector<FireDAC::TFDRow>& rows) {
    sqlite3* db = OpenRaw(path);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO LicenseStat (StatID, LicenseGUID, MachineName, LastSeen, LaunchCount, "
                       "UsageHours, ClientVersion) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &st, nullptr);
    for (const FireDAC::TFDRow& row : rows) {
        sqlite3_bind_null(st, 1);
        const auto& guid = std::get<std::string>(row[1]);
        const auto& machine = std::get<std::string>(row[2]);
        const auto& seen = std::get<std::string>(row[3]);
        const auto& version = std::get<std::string>(row[6]);
        sqlite3_bind_text(st, 2, guid.data(), static_cast<int>(guid.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 3, machine.data(), static_cast<int>(machine.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 4, seen.data(), static_cast<int>(seen.size()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 5, std::get<std::int64_t>(row[4]));
        sqlite3_bind_double(st, 6, std::get<double>(row[5]));
        sqlite3_bind_text(st, 7, version.data(), static_cast<int>(version.size()), SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_close(db);
}

void ApplyInserts(benchmark::State& state) {
    const TStatRows& rows = StatRows();
    const std::string work = rows.base + ".work";
    Bench::UseDatabase(work);
    Bench::Paired(
        state,
        [&] {
            TServerMethods1 module;
            module.History.Enabled = false; // the data layer's own cost; history is measured below
            module.ApplyChangesLicenseStats(rows.deltas);
        },
        [&] { PreparedInsert(work, rows.rows); },
        [&] { std::filesystem::copy_file(rows.base, work, std::filesystem::copy_options::overwrite_existing); });
}

// The same 10,000 inserts with the change history and the conflict checks, against the plain
// operation without history: ApplyChangesChecked (history, checks, change-set id) and
// ApplyChangesLicenseStats with its history, each against ApplyChangesLicenseStats with the
// history switched off; goal at most 1.5 times.
void ApplyInsertsWithHistory(benchmark::State& state, bool checked) {
    const TStatRows& rows = StatRows();
    const std::string work = rows.base + ".work";
    Bench::UseDatabase(work);
    std::filesystem::remove(ChangeHistory::HistoryFileName(work));
    int call = 0;
    Bench::Paired(
        state,
        [&] {
            TServerMethods1 module;
            if (checked)
                module.ApplyChangesChecked("bench-" + std::to_string(call++), rows.deltas);
            else
                module.ApplyChangesLicenseStats(rows.deltas);
        },
        [&] {
            TServerMethods1 module;
            module.History.Enabled = false;
            module.ApplyChangesLicenseStats(rows.deltas);
        },
        [&] {
            // The history file stays, as in service: it grows by one change set per call.
            std::filesystem::copy_file(rows.base, work, std::filesystem::copy_options::overwrite_existing);
        });
}

// Whole calls as the application server makes them, up to the JSON text.
void InProcess(benchmark::State& state, bool stats) {
    Bench::UseDatabase(std::getenv("QUARN_BENCH_DB"));
    const char* guid = std::getenv("QUARN_BENCH_GUID");
    for (auto _ : state) {
        TServerMethods1 module;
        module.Connection.ResultCache = nullptr; // the cost of a call that reads and encodes
        FireDAC::TFDJSONDataSets list = stats ? module.GetLicenseStats(guid ? guid : "") : module.GetLicenses();
        std::string text = boost::json::serialize(FireDAC::DataSetsToJSON(list));
        benchmark::DoNotOptimize(text);
    }
}

// The fused C pipeline on the reads of InProcess.
void FusedInProcess(benchmark::State& state, bool stats) {
    const std::string path = std::getenv("QUARN_BENCH_DB");
    const char* guid = std::getenv("QUARN_BENCH_GUID");
    for (auto _ : state) {
        if (stats)
            LowerBound(path, "SELECT * FROM LicenseStat WHERE (LicenseGUID = :LicenseGUID)", guid ? guid : "");
        else
            LowerBound(path);
    }
}

} // namespace

BENCHMARK(GetLicenses)->Arg(10000)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(GetLicenses)->Arg(100000)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyInserts)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ApplyInsertsWithHistory, Checked, true)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ApplyInsertsWithHistory, Plain, false)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    const bool otherFormat = Bench::OtherFormatRequested(argc, argv); // before Initialize takes the flags
    benchmark::Initialize(&argc, argv);
    if (std::getenv("QUARN_BENCH_DB")) {
        benchmark::RegisterBenchmark("GetLicenses/InProcess", InProcess, false)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("GetLicenseStats/InProcess", InProcess, true)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("FusedGetLicenses/InProcess", FusedInProcess, false)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("FusedGetLicenseStats/InProcess", FusedInProcess, true)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    if (otherFormat) {
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    }
    Bench::TRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nRatios to the lower bounds, median of pairs measured alternately in this run:\n");
    for (const char* n : {"10000", "100000"})
        reporter.Ratio(std::string("GetLicenses, ") + n + " licences, vs fused read + libdeflate + Base64",
                       std::string("GetLicenses/") + n, 1.15);
    reporter.Ratio("ApplyChangesLicenseStats, 10000 inserts, vs prepared INSERT", "ApplyInserts", 1.5);
    reporter.Ratio("ApplyChangesChecked + history, 10000 inserts, vs plain", "ApplyInsertsWithHistory/Checked", 1.5);
    reporter.Ratio("ApplyChangesLicenseStats + history, 10000 inserts, vs plain", "ApplyInsertsWithHistory/Plain", 1.5);
    benchmark::Shutdown();
    return 0;
}
