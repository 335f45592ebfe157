// Operating the real service: /live and /ready on the admin listener (ready turning with the
// database file; the listener on AdminAddress only), /metrics read by the Prometheus client library's own parser and counting
// exactly the calls made, an online backup taken while eight writers apply change sets,
// restoring it as the README tells, and scheduled backups, also when the service is killed
// in the middle of one.
#include "DSTunnel.h"
#include "FireDAC.Backup.h"
#include "FireDAC.JSON.h"
#include "FireDAC.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace ServiceTest {
namespace {

using namespace std::chrono_literals;

const std::string kRest = "/ds_manager/rest/TServerMethods1/";
const std::string kPassword = "Pa55:word";

THeaders Auth() { return {{"Authorization", BasicAuth("admin", kPassword)}}; }

std::string Quote(const std::string& s) { return "'" + s + "'"; } // temporary paths hold no quote

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::int64_t QueryInt(const fs::path& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    std::int64_t value = -1;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(raw);
    return value;
}

// The one data set of a reply's data-set list.
FireDAC::TFDMemTable OnlyDataSet(const TReply& reply) {
    EXPECT_EQ(reply.Status, 200) << reply.Body;
    FireDAC::TFDMemTableList tables = FireDAC::DataSetsFromJSON(reply.Json.at("result").at(0));
    return tables.empty() ? FireDAC::TFDMemTable{} : tables[0].second;
}

// A change set inserting Settings rows (id, name, value), in the transfer form; reads the
// column names with a GetSettings call of its own. Without allDeltas it lacks the two deltas
// that come after Settings.
std::string SettingsInsert(std::uint16_t port, const std::vector<std::pair<std::int64_t, std::string>>& rows,
                           bool allDeltas = true) {
    const FireDAC::TFDTableMeta meta = OnlyDataSet(Http(port, "GET", kRest + "GetSettings", Auth())).Meta;
    FireDAC::TFDJSONDeltas deltas;
    for (const char* name : {"License", "LicenseStat"}) deltas.Add(name, FireDAC::TFDDelta(meta));
    FireDAC::TFDDelta settings(meta);
    for (const auto& [id, name] : rows) settings.AppendInsert({id, name, std::string("v")});
    deltas.Add("Settings", std::move(settings));
    if (allDeltas)
        for (const char* name : {"Products", "Company"}) deltas.Add(name, FireDAC::TFDDelta(meta));
    return boost::json::serialize(FireDAC::DeltasToJSON(deltas));
}

TReply Apply(std::uint16_t port, const std::string& body) {
    return Http(port, "POST", kRest + "%22ApplyChangesLicenseStats%22", Auth(), body);
}

// The entries of the change history of Settings from sequence 1 on: (Seq, TableName).
std::vector<std::pair<std::int64_t, std::string>> HistoryEntries(std::uint16_t port) {
    const FireDAC::TFDMemTable table = OnlyDataSet(Http(port, "GET", kRest + "GetChangeHistory/1/Settings", Auth()));
    std::size_t seq = 0, name = 0;
    for (std::size_t i = 0; i < table.Meta.Columns.size(); ++i) {
        if (table.Meta.Columns[i].Name == "Seq") seq = i;
        if (table.Meta.Columns[i].Name == "TableName") name = i;
    }
    std::vector<std::pair<std::int64_t, std::string>> entries;
    for (const FireDAC::TFDRow& row : table.Rows)
        entries.emplace_back(std::get<std::int64_t>(row.at(seq)), std::get<std::string>(row.at(name)));
    return entries;
}

int RunQuarnctl(const std::string& arguments, std::string* output = nullptr) {
    const fs::path out = fs::temp_directory_path() / ("quarnctl-out-" + std::to_string(::getpid()));
    const std::string command = "QUARN_PASSWORD=" + Quote(kPassword) + " " +
                                Quote((fs::path(QUARN_BUILD_DIR) / "quarnctl").string()) + " " + arguments + " > " +
                                Quote(out.string()) + " 2>&1";
    const int rc = std::system(command.c_str());
    if (output) *output = ReadFile(out);
    fs::remove(out);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Runs SQL on a database file beside the service (between its calls).
void ExecOn(const fs::path& db, const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
    char* message = nullptr;
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
    sqlite3_close(raw);
}

// ---- admin listener ------------------------------------------------------------------------

TEST(AdminListener, LiveAndReadyFollowTheDatabaseFileAndThePublicPortIsUnchanged) {
    TTempDir dir;
    const fs::path db = dir.Path() / "ready.sdb";
    TSettings settings = EmptyDatabaseSettings(db);
    settings.AdminPort = true;
    TService service(settings);
    const std::uint16_t admin = service.AdminPort();

    const TReply live = Http(admin, "GET", "/live");
    EXPECT_EQ(live.Status, 200);
    EXPECT_EQ(live.Body, "live\n");
    TReply ready = Http(admin, "GET", "/ready");
    EXPECT_EQ(ready.Status, 200) << ready.Body;
    EXPECT_EQ(Http(admin, "GET", "/elsewhere").Status, 404);
    EXPECT_EQ(Http(admin, "POST", "/live").Status, 405);
    // The public port answers /metrics as any path outside the context: the default page.
    const TReply publicMetrics = Http(service.Port(), "GET", "/metrics");
    EXPECT_EQ(publicMetrics.Status, 200);
    EXPECT_EQ(publicMetrics.Body, "<html><heading/><body>Quarnsuite REST SERVER License Manager PLATFORM</body></html>");

    fs::rename(db, dir.Path() / "away.sdb");
    EXPECT_TRUE(WaitFor([&] { return (ready = Http(admin, "GET", "/ready")).Status == 503; }, 5s));
    EXPECT_NE(ready.Body.find("ready.sdb cannot be read"), std::string::npos) << ready.Body;
    EXPECT_EQ(Http(admin, "GET", "/live").Status, 200);

    // A call on the missing file creates it empty (as the original does): the service stays
    // unready, for every call would fail with "no such table", until the tables are there.
    EXPECT_EQ(Http(service.Port(), "GET", kRest + "GetSettings", Auth()).Status, 500);
    ASSERT_TRUE(fs::exists(db));
    EXPECT_TRUE(WaitFor([&] { return (ready = Http(admin, "GET", "/ready")).Body.find("no licence tables") != std::string::npos; }, 5s));
    EXPECT_EQ(ready.Status, 503);
    EXPECT_EQ(ready.Body, "database has no licence tables: " + db.string() + "\n");
    ExecOn(db, "CREATE TABLE License (LicenseGUID TEXT); CREATE VIEW LicenseView AS SELECT * FROM License");
    EXPECT_TRUE(WaitFor([&] { return (ready = Http(admin, "GET", "/ready")).Body.find(" lacks ") != std::string::npos; }, 5s));
    EXPECT_EQ(ready.Status, 503);
    EXPECT_NE(ready.Body.find("lacks LicenseStat, Settings, Product, Company"), std::string::npos) << ready.Body;

    fs::rename(dir.Path() / "away.sdb", db);
    EXPECT_TRUE(WaitFor([&] { return Http(admin, "GET", "/ready").Status == 200; }, 5s));

    // Another program's lock that is shorter than the time calls wait for it: calls succeed
    // meanwhile, so the service stays ready.
    {
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ((ready = Http(admin, "GET", "/ready")).Status, 200) << ready.Body;
            std::this_thread::sleep_for(250ms);
        }
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    service.Stop();
}

// From the moment a stop begins /ready is 503, while the stop still waits for a call that is
// being worked on (here one that waits for another program's write lock) and the listener,
// closed already to new connections, lets no new work in.
TEST(AdminListener, ReadyIsUnavailableFromTheStartOfAStop) {
    TTempDir dir;
    const fs::path db = dir.Path() / "stopping.sdb";
    TSettings settings = EmptyDatabaseSettings(db);
    settings.AdminPort = true;
    TService service(settings);
    const std::string body = SettingsInsert(service.Port(), {{9001, "late"}});
    ASSERT_EQ(Http(service.AdminPort(), "GET", "/ready").Status, 200);

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); // readers go on
    std::thread call([&] { EXPECT_EQ(Apply(service.Port(), body).Status, 200); });
    std::this_thread::sleep_for(300ms); // the call is waiting for the lock
    service.Signal(SIGTERM);
    TReply ready;
    EXPECT_TRUE(WaitFor([&] { return (ready = Http(service.AdminPort(), "GET", "/ready")).Status == 503; }, 5s));
    EXPECT_EQ(ready.Body, "the service is stopping\n");
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    call.join();
    service.Stop();
}

// One GET on a new connection to address:port; the status line, or "" when nothing listens.
std::string StatusLineAt(const char* address, std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[512];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
        }
    }
    ::close(fd);
    return reply.substr(0, reply.find("\r\n"));
}

TEST(AdminListener, ListensOnAdminAddressOnly) {
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "admin.sdb");
    const std::uint16_t admin = FreeLoopbackPort();
    settings.Extra = "AdminPort=" + std::to_string(admin) + "\nAdminAddress=127.0.0.2\n";
    TService service(settings);

    std::string status;
    EXPECT_TRUE(WaitFor([&] { return !(status = StatusLineAt("127.0.0.2", admin, "/live")).empty(); }, 5s));
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLineAt("127.0.0.1", admin, "/live"), "") << "the admin port is open on the default address too";
    service.Stop();
}

// The samples of a metrics text as the Prometheus client library parses them, keyed
// "name{label="value",...}" with the labels sorted.
std::map<std::string, double> ParseMetrics(const std::string& text) {
    TTempDir dir;
    std::ofstream(dir.Path() / "metrics.txt", std::ios::binary) << text;
    std::ofstream(dir.Path() / "parse.py") << R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
samples = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
        samples[s.name + "{" + labels + "}"] = s.value
print(json.dumps(samples))
)";
    // Debian's interpreter, where python3-prometheus-client installs the parser.
    const std::string command = "/usr/bin/python3 " + Quote((dir.Path() / "parse.py").string()) + " " +
                                Quote((dir.Path() / "metrics.txt").string()) + " > " +
                                Quote((dir.Path() / "out.json").string());
    EXPECT_EQ(std::system(command.c_str()), 0) << "the Prometheus parser refused the text:\n" << text;
    std::map<std::string, double> samples;
    const boost::json::value parsed = boost::json::parse(ReadFile(dir.Path() / "out.json"));
    for (const auto& [key, value] : parsed.as_object()) samples[std::string(key)] = value.to_number<double>();
    return samples;
}

TEST(AdminListener, MetricsParseAndCountExactlyTheCallsMade) {
    TTempDir dir;
    const fs::path db = dir.Path() / "metrics.sdb";
    TSettings settings = DemoDatabaseSettings(db, 5, 1);
    settings.AdminPort = true;
    TService service(settings);
    const std::uint16_t port = service.Port();

    for (int i = 0; i < 3; ++i) ASSERT_EQ(Http(port, "GET", kRest + "GetSettings", Auth()).Status, 200);
    const std::string guid = "%7B00000000-0000-0000-0000-000000000000%7D";
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Http(port, "GET", kRest + "GetLicenseStats/" + guid, Auth()).Status, 200);
    // Refused before any operation runs: counted under "other".
    ASSERT_EQ(Http(port, "GET", kRest + "GetSettings", {{"Authorization", BasicAuth("admin", "wrong")}}).Status, 403);
    // Each change set reads the column names with one more GetSettings: 5 in all.
    const TReply applied = Apply(port, SettingsInsert(port, {{7001, "m1"}, {7002, "m2"}}));
    ASSERT_EQ(applied.Status, 200) << applied.Body;
    const TReply failed = Apply(port, SettingsInsert(port, {{7001, "m1"}})); // the key exists: one row error
    ASSERT_EQ(failed.Status, 500);
    // Through the tunnel a request that carries calls of one method counts under it, as over
    // REST; one carrying calls of two methods, and the read of the replies, count as "other".
    const auto frame = [](const boost::json::value& v) {
        return Datasnap::Tunnel::EncodeMessage(boost::json::serialize(v));
    };
    const auto call = [&frame](int id, const char* method) {
        return frame({{"id", id}, {"class", "TServerMethods1"}, {"method", method}});
    };
    const auto tunnel = [port](const std::string& method, const std::string& dss, const std::string& bytes,
                               std::size_t count) {
        return Http(port, method, "/ds_manager/tunnel?dss=" + dss + "&c=" + std::to_string(count), {}, bytes);
    };
    std::string bytes =
        frame({{"connect", {{"DSAuthenticationUser", "admin"}, {"DSAuthenticationPassword", kPassword}}}}) +
        call(1, "GetProducts") + call(2, "getproducts");
    const TReply opened = tunnel("POST", "0", bytes, bytes.size());
    ASSERT_EQ(opened.Status, 200) << opened.Body;
    const std::string session(opened.Json.at("response").at(0).as_string());
    bytes = call(3, "GetCompanies") + call(4, "GetLicenseView");
    ASSERT_EQ(tunnel("POST", session, bytes, bytes.size()).Status, 200);
    TReply read = tunnel("GET", session, "", 100000000);
    ASSERT_EQ(read.Status, 200);
    std::vector<std::string> replies = Datasnap::Tunnel::TakeMessages(read.Body);
    ASSERT_EQ(replies.size(), 5u);
    for (const std::string& reply : replies)
        EXPECT_TRUE(boost::json::parse(reply).as_object().contains("result")) << reply;

    // A request is counted once its reply is written, so a client may read the figures a
    // moment before the last of its 13 requests is in them: read until all are.
    TReply metrics;
    std::map<std::string, double> s;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
        metrics = Http(service.AdminPort(), "GET", "/metrics");
        ASSERT_EQ(metrics.Status, 200);
        s = ParseMetrics(metrics.Body);
        double counted = 0;
        for (const auto& [name, value] : s)
            if (name.rfind("quarnhub_requests_total{", 0) == 0) counted += value;
        if (counted >= 13 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="GetSettings",status="2xx"})"], 5);
    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="GetLicenseStats",status="2xx"})"], 2);
    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="ApplyChangesLicenseStats",status="2xx"})"], 1);
    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="ApplyChangesLicenseStats",status="5xx"})"], 1);
    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="other",status="4xx"})"], 1);
    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="GetProducts",status="2xx"})"], 1);
    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="GetCompanies",status="2xx"})"], 0);
    EXPECT_EQ(s[R"(quarnhub_requests_total{operation="other",status="2xx"})"], 2);
    EXPECT_EQ(s[R"(quarnhub_request_duration_seconds_count{operation="GetSettings"})"], 5);
    EXPECT_EQ(s[R"(quarnhub_request_duration_seconds_bucket{le="+Inf",operation="GetLicenseStats"})"], 2);
    EXPECT_EQ(s[R"(quarnhub_rows_applied_total{operation="insert",table="Settings"})"], 2);
    EXPECT_EQ(s[R"(quarnhub_rows_applied_total{operation="insert",table="License"})"], 0);
    EXPECT_EQ(s[R"(quarnhub_row_errors_total{})"], 1);
    EXPECT_EQ(s[R"(quarnhub_history_entries_total{})"], 2);
    EXPECT_EQ(s[R"(quarnhub_requests_refused_total{})"], 0);
    EXPECT_EQ(s[R"(quarnhub_log_lines_dropped_total{})"], 0);
    EXPECT_GT(s[R"(quarnhub_response_bytes_total{})"], 0);
    EXPECT_EQ(s[R"(quarnhub_database_file_bytes{})"], static_cast<double>(fs::file_size(db)));
    EXPECT_GT(s[R"(quarnhub_history_file_bytes{})"], 0);
    EXPECT_EQ(s.count(R"(quarnhub_result_cache_hits_total{})"), 1u);
    EXPECT_EQ(s.count(R"(quarnhub_sessions_open{})"), 1u);
    EXPECT_EQ(s[R"(quarnhub_ready{})"], 1);
    EXPECT_EQ(s[R"(quarnhub_build_info{platform="linux",version=")" + std::string(QUARN_VERSION) + R"("})"], 1);
    EXPECT_EQ(s.count(R"(quarnhub_tls_certificate_expiry_timestamp_seconds{})"), 0u) << "no HTTPS, no expiry";
    // Both change sets took the write turn (the second failed on a row, not on the turn), and
    // so did the start's look for journals a crash left.
    EXPECT_EQ(s[R"(quarnhub_write_turn_wait_seconds_count{})"], 3);
    EXPECT_EQ(s[R"(quarnhub_history_entries_pruned_total{})"], 0);
    EXPECT_GT(s[R"(process_resident_memory_bytes{})"], 1e6);
    EXPECT_GT(s[R"(process_open_fds{})"], 3);
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_NEAR(s[R"(process_start_time_seconds{})"], now, 120);
    // No request value ever becomes a label: neither the user ("admin"; the role administrator
    // is a label of the logins by role) nor the GUID asked for.
    EXPECT_EQ(metrics.Body.find("\"admin\""), std::string::npos);
    EXPECT_EQ(metrics.Body.find("00000000-0000"), std::string::npos);
    service.Stop();
}


// The figures of a change application count what it committed: a call whose transaction is
// rolled back (it failed as a whole, after some of its rows and entries were written) leaves
// them as they were. The row errors of a call that commits are its answer and kept: they
// are not a rollback. The cases run in order on one service: the first creates the history
// file that the later ones put a failing trigger in.
TEST(AdminListener, RowAndHistoryFiguresCountOnlyWhatIsCommitted) {
    TTempDir dir;
    const fs::path db = dir.Path() / "figures.sdb";
    const fs::path history = dir.Path() / "figures.history.sdb";
    TSettings settings = DemoDatabaseSettings(db, 5, 1);
    settings.AdminPort = true;
    TService service(settings);
    const std::uint16_t port = service.Port();

    struct TFigures {
        double Rows, Entries, RowErrors;
        bool operator==(const TFigures&) const = default;
    };
    const auto figures = [&] {
        std::map<std::string, double> s = ParseMetrics(Http(service.AdminPort(), "GET", "/metrics").Body);
        return TFigures{s[R"(quarnhub_rows_applied_total{operation="insert",table="Settings"})"],
                        s[R"(quarnhub_history_entries_total{})"], s[R"(quarnhub_row_errors_total{})"]};
    };
    const std::string checked = kRest + "%22ApplyChangesChecked%22/";
    struct TCase {
        const char* Name;
        std::string Trigger; // on the history file for this call: its failure rolls the call back
        std::string Target;
        std::vector<std::pair<std::int64_t, std::string>> Rows;
        bool AllDeltas;
        int Status;
        TFigures Added;
    };
    const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END";
    const TCase cases[] = {
        {"committed", "", kRest + "%22ApplyChangesLicenseStats%22", {{8001, "a"}, {8002, "b"}}, true, 200, {2, 2, 0}},
        {"committed with a row error", "", checked + "committed-1", {{8101, "c"}, {8101, "c"}}, true, 500, {1, 1, 1}},
        {"a missing delta after the rows", "", kRest + "%22ApplyChangesLicenseStats%22", {{8201, "d"}, {8202, "e"}},
         false, 500, {0, 0, 0}},
        {"the history refusing the entries", "CREATE TRIGGER Refuse BEFORE INSERT ON ChangeBatch" + refuse,
         kRest + "%22ApplyChangesLicenseStats%22", {{8301, "f"}}, true, 500, {0, 0, 0}},
        {"the change-set id not kept", "CREATE TRIGGER Refuse BEFORE INSERT ON ChangeSet" + refuse,
         checked + "rolled-back-1", {{8401, "g"}, {8401, "g"}}, true, 500, {0, 0, 0}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Trigger.empty()) ExecOn(history, c.Trigger);
        const std::string body = SettingsInsert(port, c.Rows, c.AllDeltas);
        const TFigures before = figures();
        const TReply reply = Http(port, "POST", c.Target, Auth(), body);
        EXPECT_EQ(reply.Status, c.Status) << reply.Body;
        const TFigures after = figures();
        EXPECT_EQ(after.Rows - before.Rows, c.Added.Rows);
        EXPECT_EQ(after.Entries - before.Entries, c.Added.Entries);
        EXPECT_EQ(after.RowErrors - before.RowErrors, c.Added.RowErrors);
        if (!c.Trigger.empty()) ExecOn(history, "DROP TRIGGER Refuse");
    }
    // What the figures say is what the files hold.
    const TFigures last = figures();
    EXPECT_EQ(QueryInt(db, "SELECT count(*) FROM Settings WHERE SettingID >= 8000"), last.Rows);
    EXPECT_EQ(static_cast<double>(HistoryEntries(port).size()), last.Entries);
    service.Stop();
}

// Entries the retention drops are counted: every entry recorded is either still in the
// history or counted as pruned.
TEST(AdminListener, EntriesPrunedFromTheHistoryAreCounted) {
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "pruned.sdb");
    settings.AdminPort = true;
    settings.Extra = "HistoryMaxEntries=2\n";
    TService service(settings);
    for (std::int64_t id = 1; id <= 5; ++id)
        {
            const TReply reply = Apply(service.Port(), SettingsInsert(service.Port(), {{id, "p" + std::to_string(id)}}));
            ASSERT_EQ(reply.Status, 200) << reply.Body;
        }
    const std::size_t kept = HistoryEntries(service.Port()).size();
    std::map<std::string, double> s = ParseMetrics(Http(service.AdminPort(), "GET", "/metrics").Body);
    EXPECT_EQ(s[R"(quarnhub_history_entries_total{})"], 5);
    EXPECT_GT(s[R"(quarnhub_history_entries_pruned_total{})"], 0);
    EXPECT_EQ(s[R"(quarnhub_history_entries_pruned_total{})"] + static_cast<double>(kept), 5);
    service.Stop();
}

// ---- online backup and restore -------------------------------------------------------------

TEST(OnlineBackup, TakenWhileEightWritersApplyIsACommittedStateAndRestoresAsDocumented) {
    TTempDir dir;
    const fs::path db = dir.Path() / "live.sdb";
    const fs::path history = dir.Path() / "live.history.sdb";
    TSettings settings = DemoDatabaseSettings(db, 200, 3);
    auto service = std::make_unique<TService>(settings);
    const std::uint16_t port = service->Port();
    const std::int64_t settingsBefore = QueryInt(db, "SELECT count(*) FROM Settings");

    // Eight writers, each change set three Settings rows.
    std::atomic<bool> stop{false};
    std::atomic<int> applied{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; !stop; ++i) {
                const std::int64_t id = 100000 + w * 10000 + i * 3;
                const std::string body = SettingsInsert(
                    port, {{id, "w" + std::to_string(id)}, {id + 1, "w" + std::to_string(id + 1)},
                           {id + 2, "w" + std::to_string(id + 2)}});
                const TReply reply = Apply(port, body);
                if (reply.Status == 200) ++applied;
                else ADD_FAILURE() << reply.Body;
            }
        });
    }
    ASSERT_TRUE(WaitFor([&] { return applied >= 16; }, 30s));
    const fs::path copy = dir.Path() / "copy.sdb";
    std::string output;
    const int rc = RunQuarnctl("--url http://127.0.0.1:" + std::to_string(port) + "/ds_manager/ backup " +
                                   Quote(copy.string()),
                               &output);
    const int appliedAfterBackup = (std::this_thread::sleep_for(200ms), applied.load());
    stop = true;
    for (std::thread& t : writers) t.join();
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("backup written: " + copy.string()), std::string::npos) << output;
    const fs::path copyHistory = dir.Path() / "copy.history.sdb";
    ASSERT_TRUE(fs::exists(copyHistory)) << output;
    EXPECT_FALSE(fs::exists(dir.Path() / "copy.sdb.tmp"));
    EXPECT_EQ(FireDAC::IntegrityCheck(copy.string()), "ok");
    EXPECT_EQ(FireDAC::IntegrityCheck(copyHistory.string()), "ok");
    // Whole change sets only, and no more than the writers had done.
    const std::int64_t copied = QueryInt(copy, "SELECT count(*) FROM Settings") - settingsBefore;
    EXPECT_EQ(copied % 3, 0);
    EXPECT_GE(copied, 16 * 3);
    EXPECT_LE(copied, appliedAfterBackup * 3);
    // No temporary copy is left beside the database.
    for (const fs::directory_entry& e : fs::directory_iterator(dir.Path()))
        EXPECT_EQ(e.path().filename().string().find(".backup-"), std::string::npos) << e.path();

    // Restore as the README says: stop, replace both files, start.
    service->Stop();
    service.reset();
    fs::copy_file(copy, db, fs::copy_options::overwrite_existing);
    fs::copy_file(copyHistory, history, fs::copy_options::overwrite_existing);
    service = std::make_unique<TService>(settings);
    const std::uint16_t restored = service->Port();
    EXPECT_EQ(OnlyDataSet(Http(restored, "GET", kRest + "GetSettings", Auth())).Rows.size(),
              static_cast<std::size_t>(settingsBefore + copied));
    // The history holds exactly the rows restored, numbered 1..n without a gap.
    std::vector<std::pair<std::int64_t, std::string>> entries = HistoryEntries(restored);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(copied));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].first, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(entries[i].second, "Settings");
    }
    // The next change continues the numbering.
    ASSERT_EQ(Apply(restored, SettingsInsert(restored, {{999999, "after restore"}})).Status, 200);
    entries = HistoryEntries(restored);
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(copied + 1));
    EXPECT_EQ(entries.back().first, copied + 1);
    service->Stop();
}

TEST(OnlineBackup, TheStreamIsATarOfTheDatabaseAndItsHistoryForAnAuthenticatedCallerOnly) {
    TTempDir dir;
    const fs::path db = dir.Path() / "small.sdb";
    TSettings settings = EmptyDatabaseSettings(db);
    settings.AdminPort = true;
    TService service(settings);
    EXPECT_EQ(Http(service.Port(), "GET", "/ds_manager/backup").Status, 401);
    EXPECT_EQ(Http(service.Port(), "GET", "/ds_manager/backup", {{"Authorization", BasicAuth("admin", "no")}}).Status,
              403);
    EXPECT_EQ(Http(service.Port(), "POST", "/ds_manager/backup", Auth()).Status, 405);

    // Without a history file yet: the database alone.
    TReply reply = Http(service.Port(), "GET", "/ds_manager/backup", Auth());
    ASSERT_EQ(reply.Status, 200);
    EXPECT_EQ(reply.Header("content-type"), "application/x-tar");
    EXPECT_EQ(reply.Body.size(), 512 + ((fs::file_size(db) + 511) / 512) * 512 + 1024);
    EXPECT_EQ(reply.Body.substr(0, 9), "small.sdb");

    ASSERT_EQ(Apply(service.Port(), SettingsInsert(service.Port(), {{1, "one"}})).Status, 200);
    reply = Http(service.Port(), "GET", "/ds_manager/backup", Auth());
    ASSERT_EQ(reply.Status, 200);
    const std::size_t second = 512 + ((fs::file_size(db) + 511) / 512) * 512;
    ASSERT_GT(reply.Body.size(), second + 512);
    EXPECT_EQ(reply.Body.substr(second, 17), "small.history.sdb");
    // tar itself reads it back.
    std::ofstream(dir.Path() / "b.tar", std::ios::binary) << reply.Body;
    fs::create_directories(dir.Path() / "x");
    ASSERT_EQ(std::system(("tar -xf " + Quote((dir.Path() / "b.tar").string()) + " -C " +
                           Quote((dir.Path() / "x").string()))
                              .c_str()),
              0);
    EXPECT_EQ(QueryInt(dir.Path() / "x" / "small.sdb", "SELECT count(*) FROM Settings"), 1);
    EXPECT_EQ(FireDAC::IntegrityCheck((dir.Path() / "x" / "small.history.sdb").string()), "ok");
    // Size and duration of the backups streamed on demand, apart from the scheduled ones.
    std::map<std::string, double> s = ParseMetrics(Http(service.AdminPort(), "GET", "/metrics").Body);
    EXPECT_EQ(s[R"(quarnhub_backup_last_bytes{kind="on_demand"})"],
              static_cast<double>(fs::file_size(dir.Path() / "x" / "small.sdb") +
                                  fs::file_size(dir.Path() / "x" / "small.history.sdb")));
    EXPECT_EQ(s[R"(quarnhub_backup_duration_seconds_count{kind="on_demand"})"], 2);
    EXPECT_EQ(s[R"(quarnhub_backup_duration_seconds_count{kind="scheduled"})"], 0);
    service.Stop();
}

// A service killed during GET /backup leaves its temporary copies beside the database: the
// next start removes them (and nothing else that merely looks alike).
TEST(OnlineBackup, CopiesLeftByAStreamCutOffByACrashGoAtTheNextStart) {
    TTempDir dir;
    const fs::path db = dir.Path() / "left.sdb";
    TSettings settings = EmptyDatabaseSettings(db);
    const std::vector<std::string> leftovers{"left.sdb.backup-0123456789abcdef.tmp",
                                             "left.sdb.backup-0123456789abcdef.history.tmp"};
    const std::vector<std::string> others{"left.sdb.backup-notes.tmp", "other.sdb.backup-0123456789abcdef.tmp",
                                          "left.sdb.backup-0123456789abcdef.sdb"};
    for (const auto& name : leftovers) fs::copy_file(db, dir.Path() / name);
    for (const auto& name : others) std::ofstream(dir.Path() / name) << "keep";
    TService service(settings);
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir.Path() / name)) << name;
    for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.Path() / name)) << name;
    service.Stop();
}

// A backup that cannot be written (here the disk is full: the temporary file is /dev/full)
// ends with exit code 1 and the system's reason, and leaves nothing under the final name.
TEST(OnlineBackup, QuarnctlBackupOntoAFullDiskExits1WithTheSystemsReason) {
    TTempDir dir;
    TService service(EmptyDatabaseSettings(dir.Path() / "full.sdb"));
    const fs::path copy = dir.Path() / "copy.sdb";
    fs::create_symlink("/dev/full", dir.Path() / "copy.sdb.tmp");
    std::string output;
    EXPECT_EQ(RunQuarnctl("--url http://127.0.0.1:" + std::to_string(service.Port()) + "/ds_manager/ backup " +
                              Quote(copy.string()),
                          &output),
              1)
        << output;
    EXPECT_NE(output.find("No space left on device"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(copy));
    service.Stop();
}

// ---- access log ----------------------------------------------------------------------------

// The lines of a log file's text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// AccessLog=1: one line per request from clients calling at once, in fields a tool can split
// (a user name with a blank is escaped), without the query or the password; off by default.
TEST(AccessLog, OneLinePerRequestFromConcurrentClientsWhenOnAndNoneByDefault) {
    TTempDir dir;
    TSettings settings = EmptyDatabaseSettings(dir.Path() / "access.sdb");
    settings.Extra = "AccessLog=1\n";
    TService service(settings);
    constexpr int kClients = 6, kCalls = 5;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
            for (int j = 0; j < kCalls; ++j)
                EXPECT_EQ(Http(service.Port(), "GET", kRest + "GetSettings?token=hidden", Auth()).Status, 200);
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(Http(service.Port(), "GET", "/", {}, {}, "127.0.0.2").Status, 200);
    EXPECT_EQ(Http(service.Port(), "GET", kRest + "GetSettings", {{"Authorization", BasicAuth("ad min\n", "x")}}).Status,
              403);
    service.Stop();

    const std::vector<std::string> lines = Lines(service.Log("access"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kClients * kCalls + 2)) << service.Log("access");
    const std::regex call(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} 127\.0\.0\.1 admin GET /ds_manager/rest/TServerMethods1/GetSettings 200 [1-9]\d* \d+\.\d{3})");
    std::size_t calls = 0;
    for (const std::string& line : lines) calls += std::regex_match(line, call);
    EXPECT_EQ(calls, static_cast<std::size_t>(kClients * kCalls)) << service.Log("access");
    EXPECT_TRUE(std::regex_search(service.Log("access"), std::regex(R"(:\d{3} 127\.0\.0\.2 - GET / 200 \d+ )")));
    EXPECT_TRUE(std::regex_search(service.Log("access"), std::regex(R"( 127\.0\.0\.1 ad%20min%0A GET \S+ 403 )")));
    EXPECT_EQ(service.Log("access").find("hidden"), std::string::npos);
    EXPECT_EQ(service.Log("access").find(kPassword), std::string::npos);

    TService quiet(EmptyDatabaseSettings(dir.Path() / "quiet.sdb"));
    EXPECT_EQ(Http(quiet.Port(), "GET", "/").Status, 200);
    quiet.Stop();
    EXPECT_EQ(quiet.Log("access"), "");
}

// ---- file modes ----------------------------------------------------------------------------

// Started with the umask 000, the service still makes its history, logs, access log, backups
// and the temporary copies of a stream readable by its user and group only.
TEST(FileModes, WhatTheServiceMakesIsForItsUserAndGroupWhateverTheUmask) {
    TTempDir dir;
    const fs::path db = dir.Path() / "modes.sdb";
    const fs::path backups = dir.Path() / "backups";
    TSettings settings = EmptyDatabaseSettings(db);
    settings.Extra = "AccessLog=1\nBackupFolder=" + backups.string() + "\n";
    settings.AdminPort = true;
    const mode_t before = ::umask(0);
    std::optional<TService> service;
    service.emplace(settings);
    ::umask(before);
    ASSERT_EQ(Apply(service->Port(), SettingsInsert(service->Port(), {{1, "one"}})).Status, 200);
    ASSERT_EQ(Http(service->Port(), "GET", "/ds_manager/backup", Auth()).Status, 200);
    // The scheduled backup taken at start (the folder has none), counted once it is in place.
    std::map<std::string, double> s;
    EXPECT_TRUE(WaitFor([&] {
        s = ParseMetrics(Http(service->AdminPort(), "GET", "/metrics").Body);
        return s[R"(quarnhub_backup_duration_seconds_count{kind="scheduled"})"] == 1;
    }, 20s));
    EXPECT_GE(s[R"(quarnhub_backup_last_bytes{kind="scheduled"})"], static_cast<double>(fs::file_size(db)));
    service->Stop();

    std::size_t files = 0;
    for (const fs::path& folder : {dir.Path(), backups, service->Folder()}) {
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            // The service's files (not the test's own record of its output).
            const bool ours = name.find(".history") != std::string::npos ||
                              (name.rfind("QuarnhubManagerService.", 0) == 0 && name.ends_with(".log")) ||
                              e.path().parent_path() == backups;
            if (!ours || !e.is_regular_file()) continue;
            struct stat st {};
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0027, 0u) << e.path() << " is " << std::oct << (st.st_mode & 07777);
            ++files;
        }
    }
    EXPECT_GE(files, 5u); // the history, two log files, a backup and its history
}

// ---- scheduled backups ---------------------------------------------------------------------

// Every file under a final name in the folder is a whole backup with its history.
void ExpectOnlyWholeBackups(const fs::path& folder) {
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.find(".tmp") != std::string::npos) continue; // temporary: never a final name
        EXPECT_EQ(FireDAC::IntegrityCheck(e.path().string()), "ok") << name;
        if (name.find(".history.") == std::string::npos) {
            const std::string history = name.substr(0, name.size() - 4) + ".history.sdb";
            EXPECT_TRUE(fs::exists(folder / history)) << name << " has no history beside it";
        }
    }
}

TEST(ScheduledBackup, KilledMidBackupLeavesNoPartialFileAndTheNextRunKeepsTheNewest) {
    TTempDir dir;
    const fs::path db = dir.Path() / "sched.sdb";
    const fs::path folder = dir.Path() / "backups";
    TSettings settings = DemoDatabaseSettings(db, 20000, 3);
    {
        TService writer(settings); // a history beside the database
        ASSERT_EQ(Apply(writer.Port(), SettingsInsert(writer.Port(), {{5001, "scheduled"}})).Status, 200);
        writer.Stop();
    }
    fs::create_directories(folder);
    // Three older backups: the newest two of all are kept.
    for (const char* stamp : {"20200101-000000", "20200102-000000", "20200103-000000"}) {
        fs::copy_file(db, folder / ("sched-" + std::string(stamp) + ".sdb"));
        fs::copy_file(dir.Path() / "sched.history.sdb", folder / ("sched-" + std::string(stamp) + ".history.sdb"));
    }
    settings.Extra = "BackupFolder=" + folder.string() + "\nBackupIntervalMinutes=60\nBackupKeep=2\n";

    for (const auto delay : {0ms, 15ms, 40ms, 90ms}) {
        TService service(settings);
        std::this_thread::sleep_for(delay);
        service.Kill();
        ExpectOnlyWholeBackups(folder);
    }

    TService service(settings);
    EXPECT_TRUE(WaitFor([&] {
        std::size_t backups = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(folder))
            backups += e.path().filename().string().rfind("sched-2020", 0) != 0 &&
                       e.path().extension() == ".sdb" && e.path().string().find(".history.") == std::string::npos;
        return backups == 1 && !fs::exists(folder / "sched-20200102-000000.sdb");
    }, 30s));
    service.Stop();
    ExpectOnlyWholeBackups(folder);
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "sched-20200103-000000.history.sdb");
    EXPECT_EQ(names[1], "sched-20200103-000000.sdb");
    EXPECT_EQ(QueryInt(folder / names[3], "SELECT count(*) FROM Settings WHERE SettingID = 5001"), 1);
}

// The scheduled backups in the folder (databases, not their histories), by name.
std::vector<std::string> BackupNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() == ".sdb" && name.find(".history.") == std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A backup named with a time ahead of the clock (any step back of the clock leaves one) is no
// recent backup: one is taken at start, kept before it (BackupKeep=1), and the name is logged
// at Warning once.
TEST(ScheduledBackup, ABackupNamedAheadOfTheClockIsNotTakenAsRecent) {
    TTempDir dir;
    const fs::path db = dir.Path() / "ahead.sdb";
    const fs::path folder = dir.Path() / "backups";
    TSettings settings = EmptyDatabaseSettings(db);
    fs::create_directories(folder);
    fs::copy_file(db, folder / "ahead-29991231-235959.sdb");
    settings.Extra = "BackupFolder=" + folder.string() + "\nBackupIntervalMinutes=60\nBackupKeep=1\n";
    TService service(settings);
    std::vector<std::string> names;
    EXPECT_TRUE(WaitFor([&] {
        names = BackupNames(folder);
        return names.size() == 1 && names[0] != "ahead-29991231-235959.sdb";
    }, 30s)) << ::testing::PrintToString(names);
    service.Stop();
    const std::string log = service.Log("TBackupSchedule");
    EXPECT_EQ(Count(log, "ahead-29991231-235959.sdb is named with a time later than the clock"), 1u) << log;
    EXPECT_EQ(Count(log, "Backup written: "), 1u) << log;
}

// The service's wall clock runs a year ahead at start (its first backup is named so), then steps
// back to the true time: the next backup still comes one interval after the first.
TEST(ScheduledBackup, AfterTheClockStepsBackTheNextBackupComesOnTime) {
    TTempDir dir;
    const fs::path db = dir.Path() / "step.sdb";
    const fs::path folder = dir.Path() / "backups";
    const fs::path offset = dir.Path() / "clock-offset";
    TSettings settings = EmptyDatabaseSettings(db);
    settings.Extra = "BackupFolder=" + folder.string() + "\nBackupIntervalMinutes=1\nBackupKeep=5\n";
    std::ofstream(offset) << 366 * 24 * 3600;
    std::map<std::string, std::string> env = Preloading(QUARN_CLOCK_SHIM);
    env["QUARN_CLOCK_OFFSET_FILE"] = offset.string();
    TService service(settings, env);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(folder) && BackupNames(folder).size() == 1; }, 30s));
    const auto first = std::chrono::steady_clock::now();
    std::ofstream(offset) << 0;
    std::vector<std::string> names;
    EXPECT_TRUE(WaitFor([&] { return (names = BackupNames(folder)).size() == 2; }, 90s))
        << ::testing::PrintToString(names);
    EXPECT_GE(std::chrono::steady_clock::now() - first, 50s) << "the interval is a minute";
    service.Stop();
}

// Backups that keep failing (the folder's place is a file) leave /ready at 200, but after twice
// the interval without a success a Warning is logged and quarnhub_backup_overdue is 1.
TEST(ScheduledBackup, NoSuccessForTwiceTheIntervalIsOverdue) {
    TTempDir dir;
    const fs::path db = dir.Path() / "late.sdb";
    const fs::path blocked = dir.Path() / "blocked";
    std::ofstream(blocked) << "not a folder";
    TSettings settings = EmptyDatabaseSettings(db);
    settings.AdminPort = true;
    settings.Extra = "BackupFolder=" + (blocked / "backups").string() + "\nBackupIntervalMinutes=1\nBackupKeep=2\n";
    TService service(settings);
    const auto overdue = [&] {
        return ParseMetrics(Http(service.AdminPort(), "GET", "/metrics").Body)["quarnhub_backup_overdue{}"];
    };
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(overdue(), 0);
    EXPECT_TRUE(WaitFor([&] { return service.Log("TBackupSchedule").find("No scheduled backup") != std::string::npos; },
                        150s));
    const std::map<std::string, double> metrics = ParseMetrics(Http(service.AdminPort(), "GET", "/metrics").Body);
    EXPECT_EQ(metrics.at("quarnhub_backup_overdue{}"), 1);
    EXPECT_EQ(metrics.at("quarnhub_backup_last_success_timestamp_seconds{}"), 0);
    EXPECT_GE(metrics.at("quarnhub_backups_total{result=\"failed\"}"), 2);
    EXPECT_EQ(Http(service.AdminPort(), "GET", "/ready").Status, 200);
    service.Stop();
    const std::string log = service.Log("TBackupSchedule");
    EXPECT_NE(log.find("[WARNING] No scheduled backup has succeeded for twice the interval (2 minutes)"),
              std::string::npos)
        << log;
}

} // namespace
} // namespace ServiceTest
