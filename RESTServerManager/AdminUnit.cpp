#include "AdminUnit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sqlite3.h>

#include "ChangeHistory.h"
#include "DSSession.h"
#include "FireDAC.ResultCache.h"
#include "FireDAC.h"
#include "ManagerProtocol.h"
#include "Metrics.h"
#include "System.h"
#include "Utils.LicManSettings.h"

namespace AdminUnit {

namespace {

namespace fs = std::filesystem;

double FileBytes(const std::string& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? -1 : static_cast<double>(size);
}

// Figures read when the metrics are shown.
Metrics::TSampled DatabaseBytes("quarnhub_database_file_bytes", "Size of the licence database file.",
                                Metrics::TKind::Gauge, [] { return FileBytes(Utils::LicManSettings::DataBaseName); });
Metrics::TSampled
    HistoryBytes("quarnhub_history_file_bytes", "Size of the change history file.", Metrics::TKind::Gauge,
                 [] { return FileBytes(ChangeHistory::HistoryFileName(Utils::LicManSettings::DataBaseName)); });
Metrics::TSampled SessionsOpen("quarnhub_sessions_open", "Sessions open.", Metrics::TKind::Gauge, [] {
    Datasnap::TDSSessionManager* sessions = Datasnap::TDSSessionManager::Instance();
    return sessions ? static_cast<double>(sessions->SessionCount()) : 0.0;
});
Metrics::TSampled CacheHits("quarnhub_result_cache_hits_total", "Read results served from the kept results.",
                            Metrics::TKind::Counter,
                            [] { return static_cast<double>(FireDAC::TFDResultCache::Default().Hits()); });
Metrics::TSampled CacheMisses("quarnhub_result_cache_misses_total",
                              "Read results looked for among the kept results and not found there.",
                              Metrics::TKind::Counter,
                              [] { return static_cast<double>(FireDAC::TFDResultCache::Default().Misses()); });
Metrics::TSampled Ready("quarnhub_ready", "1 while /ready answers 200, else 0.", Metrics::TKind::Gauge,
                        [] { return CheckReady().empty() ? 1.0 : 0.0; });
Metrics::TGauge BuildInfo("quarnhub_build_info", "The version of the running service and the system it was built for.",
                          Metrics::Labels({{"version", QUARN_VERSION}, {"platform", System::PlatformName}}));
[[maybe_unused]] const bool kBuildInfoSet = (BuildInfo.Set(1), true);
Metrics::TSampled CacheBytes("quarnhub_result_cache_bytes", "Memory held by the kept read results.",
                             Metrics::TKind::Gauge,
                             [] { return static_cast<double>(FireDAC::TFDResultCache::Default().Bytes()); });

struct TDatabaseCheck {
    std::string Reason;  // "" when the database serves the calls
    bool Locked = false; // another connection's lock kept the schema from being read
};

// How long one look waits for a lock: short, so the probe answers at once; how long a lock
// has lasted is judged over several looks (CheckReady).
constexpr int kLookBusyMs = 200;

TDatabaseCheck CheckDatabase(const std::string& file) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::vector<std::string> present;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, kLookBusyMs);
        sqlite3_stmt* statement = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')", -1, &statement,
                                nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
                present.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(statement);
    }
    TDatabaseCheck check;
    if (rc != SQLITE_OK) {
        check.Locked = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
        check.Reason = "the database " + file + " cannot be read: " + (db ? sqlite3_errmsg(db) : "out of memory");
    } else {
        // The tables and the view the server methods read (names compared as SQLite does).
        std::vector<std::string> missing;
        for (const ManagerProtocol::TDataSet& set : ManagerProtocol::kDataSets) {
            const bool found = std::any_of(present.begin(), present.end(),
                                           [&](const std::string& name) { return FireDAC::SameText(name, set.Table); });
            if (!found) missing.emplace_back(set.Table);
        }
        if (missing.size() == ManagerProtocol::kDataSets.size())
            check.Reason = "database has no licence tables: " + file;
        else if (!missing.empty())
            check.Reason = fmt::format("the database {} lacks {}", file, fmt::join(missing, ", "));
    }
    sqlite3_close_v2(db);
    return check;
}

std::atomic<bool> g_stopping{false};

} // namespace

void BeginStop() noexcept { g_stopping.store(true); }

std::string CheckReady() {
    using Clock = std::chrono::steady_clock;
    static std::mutex lock;
    static Clock::time_point checked;
    static std::string reason;
    static std::string unlockedReason; // of the last look that was not kept out by a lock
    static std::optional<Clock::time_point> lockedSince;
    if (g_stopping.load()) return "the service is stopping";
    std::lock_guard guard(lock);
    const Clock::time_point now = Clock::now();
    if (checked != Clock::time_point{} && now - checked < std::chrono::seconds(1)) return reason;
    const std::string& file = Utils::LicManSettings::DataBaseName;
    if (file.empty()) {
        reason = "the settings are not loaded";
    } else if (TDatabaseCheck check = CheckDatabase(file); !check.Locked) {
        lockedSince.reset();
        reason = unlockedReason = std::move(check.Reason);
    } else {
        // Calls wait for a lock up to their busy timeout and then succeed: ready meanwhile.
        if (!lockedSince) lockedSince = now;
        reason = now - *lockedSince < FireDAC::kDefaultBusyTimeout
                     ? unlockedReason
                     : fmt::format(
                           "{} (locked by another connection for {} s or more, longer than calls wait)", check.Reason,
                           std::chrono::duration_cast<std::chrono::seconds>(FireDAC::kDefaultBusyTimeout).count());
    }
    checked = Clock::now();
    return reason;
}

void HandleAdminRequest(Web::TWebRequest& request, Web::TWebResponse& response) {
    response.ContentType = "text/plain; charset=utf-8";
    const std::string& path = request.RawPathInfo;
    if (request.Method != "GET" && request.Method != "HEAD") {
        response.StatusCode = 405;
        response.SetCustomHeader("Allow", "GET, HEAD");
        response.Content = "GET or HEAD only\n";
    } else if (path == "/live") {
        response.Content = "live\n";
    } else if (path == "/ready") {
        const std::string reason = CheckReady();
        response.StatusCode = reason.empty() ? 200 : 503;
        response.Content = (reason.empty() ? std::string("ready") : reason) + "\n";
    } else if (path == "/metrics") {
        response.ContentType = "text/plain; version=0.0.4; charset=utf-8";
        response.Content = Metrics::RenderText();
    } else {
        response.StatusCode = 404;
        response.Content = "not found: the admin listener serves /live, /ready and /metrics\n";
    }
    response.SendResponse();
}

TAdminServer::TAdminServer() = default;
TAdminServer::~TAdminServer() { Close(); }

void TAdminServer::Open(const std::string& address, std::uint16_t port) {
    g_stopping.store(false);
    Web::THttpServerOptions options;
    options.Metered = false;
    options.RequestDeadline = std::chrono::seconds(10);
    options.MaxBodyBytes = 64 * 1024;
    options.Handler = HandleAdminRequest;
    auto server = std::make_unique<Web::TIdHTTPWebBrokerBridge>(options);
    const std::string ip = address.empty() ? "127.0.0.1" : address;
    server->Bindings().Add(ip, port, ip.find(':') != std::string::npos ? 6 : 4);
    server->SetActive(true);
    server_ = std::move(server);
}

void TAdminServer::Close() {
    if (server_) server_->SetActive(false);
    server_.reset();
}

bool TAdminServer::Responsive(std::chrono::milliseconds timeout) const {
    return !server_ || server_->Responsive(timeout);
}

std::string TAdminServer::StatusDetail() const {
    if (!server_) return {};
    std::string text;
    for (const Web::TIdSocketHandle& binding : server_->ListeningBindings())
        text += (text.empty() ? "admin on " : ", ") + (binding.IPVersion == 6 ? "[" + binding.IP + "]" : binding.IP) +
                ":" + std::to_string(binding.Port);
    return text;
}

} // namespace AdminUnit
