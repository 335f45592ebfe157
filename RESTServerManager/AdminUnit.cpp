#include "AdminUnit.h"

#include <chrono>
#include <filesystem>
#include <mutex>

#include <sqlite3.h>

#include "ChangeHistory.h"
#include "DSSession.h"
#include "FireDAC.ResultCache.h"
#include "Metrics.h"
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
Metrics::TSampled CacheBytes("quarnhub_result_cache_bytes", "Memory held by the kept read results.",
                             Metrics::TKind::Gauge,
                             [] { return static_cast<double>(FireDAC::TFDResultCache::Default().Bytes()); });

std::string CheckDatabase(const std::string& file) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::string reason;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 500); // bounded: a writer holding the file longer is "not ready"
        rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
        reason = "the database " + file + " cannot be read: " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return reason;
}

} // namespace

std::string CheckReady() {
    using Clock = std::chrono::steady_clock;
    static std::mutex lock;
    static Clock::time_point checked;
    static std::string reason;
    std::lock_guard guard(lock);
    const Clock::time_point now = Clock::now();
    if (checked != Clock::time_point{} && now - checked < std::chrono::seconds(1)) return reason;
    const std::string& file = Utils::LicManSettings::DataBaseName;
    reason = file.empty() ? "the settings are not loaded" : CheckDatabase(file);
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
