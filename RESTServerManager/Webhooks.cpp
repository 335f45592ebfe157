#include "Webhooks.h"

#include <algorithm>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "CryptoLib.h"
#include "Events.h"
#include "FireDAC.h"
#include "HttpClient.h"
#include "LoggerProConfig.h"
#include "Quarn.Crypto.h"
#include "ServiceMetrics.h"
#include "Utils.LicManSettings.h"

namespace Webhooks {

namespace {

using FireDAC::TFDValue;
using Clock = std::chrono::system_clock;

constexpr const char* Tag = "TWebhooks";

void WriteLog(LoggerPro::TLogType level, const std::string& message) noexcept {
    try {
        LoggerProConfig::Log()->Log(level, message, Tag);
    } catch (...) {}
}

std::int64_t UnixMs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
Clock::time_point FromUnixMs(std::int64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

std::int64_t IntOf(const TFDValue& v) {
    const auto* i = std::get_if<std::int64_t>(&v);
    return i ? *i : 0;
}
std::string TextOf(const TFDValue& v) {
    const auto* s = std::get_if<std::string>(&v);
    return s ? *s : std::string();
}

std::vector<FireDAC::TFDRow> Rows(FireDAC::TFDConnection& connection, const std::string& sql,
                                  const std::vector<std::pair<const char*, TFDValue>>& params = {}) {
    FireDAC::TFDQuery query;
    query.Connection = &connection;
    query.SQL = sql;
    for (const auto& [name, value] : params) {
        if (std::holds_alternative<std::string>(value))
            query.Params.Add(name, FireDAC::TFieldType::ftString).SetAsString(std::get<std::string>(value));
        else
            query.Params.Add(name, FireDAC::TFieldType::ftLargeint).Value = value;
    }
    query.Open();
    return query.Data().Rows;
}

// Runs work in one write transaction on a connection of its own to the outbox (whose tables
// are there), closed at once: its locks on the history file end with it.
template <class F>
void InOwnTransaction(const std::string& dataBaseName, F&& work) {
    FireDAC::TFDConnection connection;
    Events::OpenOutbox(connection, dataBaseName, true);
    FireDAC::TFDTransaction transaction = connection.StartTransaction();
    work(connection);
    transaction.Commit();
}

// Runs work in one write transaction on the outbox, its tables created when missing.
template <class F>
auto InOutbox(const std::string& dataBaseName, F&& work) {
    FireDAC::TFDConnection connection;
    Events::OpenOutbox(connection, dataBaseName, true);
    FireDAC::TFDTransaction transaction = connection.StartTransaction();
    Events::CreateTables(connection);
    if constexpr (std::is_void_v<decltype(work(connection))>) {
        work(connection);
        transaction.Commit();
    } else {
        auto result = work(connection);
        transaction.Commit();
        return result;
    }
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string NewSecret() {
    std::array<std::uint8_t, 32> bytes;
    CryptoLib::RandomBytes(bytes);
    std::string text = CryptoLib::Base64Encode(bytes);
    CryptoLib::Cleanse(bytes.data(), bytes.size());
    std::string secret = "whsec_";
    for (char c : text) {
        if (c == '=') continue;
        secret += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    CryptoLib::Cleanse(text.data(), text.size());
    return secret;
}

std::string SettingsKeyOrFail() {
    std::optional<std::string> key = Utils::LicManSettings::SettingsKey();
    if (!key)
        throw EWebhookError("Webhook secrets are kept encrypted under the settings key, and the service has none "
                            "(the credential settings-key or QUARN_SETTINGS_KEY)");
    return *key;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The SQL condition "the endpoint e wants the event o".
constexpr const char* WantedSQL = "(e.Events = '*' OR instr(',' || e.Events || ',', ',' || o.Type || ',') > 0)";

std::string Shortened(std::string text) {
    constexpr std::size_t Most = 300;
    if (text.size() > Most) text = text.substr(0, Most) + "...";
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

struct TSent {
    Web::Client::TResult Reply;
    std::string Time;
};

TSent Send(Web::Client::TClient& client, const TTiming& timing, const std::string& url, const std::string& secret,
           const std::string& id, const std::string& type, const std::string& body) {
    const Clock::time_point now = Clock::now();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    Web::Client::TRequest request;
    request.Url = url;
    request.Body = body;
    request.Timeout = timing.Timeout;
    request.Headers = {
        {"Quarn-Event-Id", id}, {"Quarn-Event-Type", type}, {"Quarn-Signature", Signature(secret, seconds, body)}};
    return {client.Post(request), Events::TimeText(now)};
}

bool Acknowledged(const Web::Client::TResult& reply) { return reply.Status >= 200 && reply.Status < 300; }

std::string ErrorOf(const Web::Client::TResult& reply) {
    if (!reply.Error.empty()) return Shortened(reply.Error);
    if (Acknowledged(reply)) return {};
    return Shortened(fmt::format("HTTP {}{}", reply.Status, reply.Body.empty() ? "" : ": " + reply.Body));
}

void RecordAttempt(FireDAC::TFDConnection& connection, std::int64_t endpoint, std::int64_t seq, const std::string& id,
                   const std::string& type, const TSent& sent, const char* result) {
    connection.ExecSQL("INSERT INTO history.EventAttempt (EndpointId, EventSeq, EventId, Type, Time, Status,"
                       " DurationMs, Error, Result) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       {endpoint, seq, id, type, sent.Time, static_cast<std::int64_t>(sent.Reply.Status),
                        static_cast<std::int64_t>(sent.Reply.Duration.count()), ErrorOf(sent.Reply),
                        std::string(result)});
}

std::mutex RunningLock;
TDelivery* Running = nullptr;

} // namespace

TTiming ConfiguredTiming() {
    TTiming timing;
    const char* text = std::getenv("QUARN_WEBHOOK_TIMING");
    if (!text) return timing;
    std::chrono::milliseconds* fields[] = {&timing.FirstRetry, &timing.Timeout, &timing.GiveUpAfter,
                                           &timing.ScanInterval, &timing.MaxRetry};
    std::string_view rest(text);
    for (std::chrono::milliseconds* field : fields) {
        const std::size_t comma = rest.find(',');
        const std::string item(rest.substr(0, comma));
        if (!item.empty()) {
            char* end = nullptr;
            const long long ms = std::strtoll(item.c_str(), &end, 10);
            if (end && *end == '\0' && ms > 0) *field = std::chrono::milliseconds(ms);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    timing.MaxRetry = std::max(timing.MaxRetry, timing.FirstRetry);
    return timing;
}

std::chrono::milliseconds RetryDelay(const TTiming& timing, std::int64_t attempts) {
    std::chrono::milliseconds delay = timing.FirstRetry;
    for (std::int64_t n = 1; n < attempts && delay < timing.MaxRetry; ++n) delay *= 2;
    return std::min(delay, timing.MaxRetry);
}

std::string UrlProblem(std::string_view text, bool allowPlainHttp) {
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return "not a URL";
    const boost::urls::url_view url = *parsed;
    const std::string scheme = Lower(url.scheme());
    if (scheme != "https" && scheme != "http") return "the URL must start with https:// (or http:// to loopback)";
    if (url.has_userinfo()) return "the URL must not carry a user name or password";
    if (url.has_fragment()) return "the URL must not have a fragment";
    const std::string host = Lower(url.host_address());
    if (host.empty()) return "the URL names no host";
    if (url.has_port() && url.port_number() == 0) return "the URL has no valid port";
    if (scheme == "http" && !allowPlainHttp) {
        const bool loopback =
            (url.host_type() == boost::urls::host_type::ipv4 && url.host_ipv4_address().is_loopback()) ||
            (url.host_type() == boost::urls::host_type::ipv6 && url.host_ipv6_address().is_loopback()) ||
            host == "localhost";
        if (!loopback)
            return "http:// is for loopback addresses only (127.0.0.0/8, ::1, localhost): use https://, or allow "
                   "plain http with the setting WebhookPlainHttp=1";
    }
    return {};
}

std::string CheckedEvents(std::string_view events) {
    std::vector<bool> chosen(std::size(Events::Types), false);
    std::size_t at = 0;
    bool all = false;
    while (at <= events.size()) {
        std::size_t end = events.find(',', at);
        if (end == std::string_view::npos) end = events.size();
        std::string_view item = events.substr(at, end - at);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        at = end + 1;
        if (item.empty()) continue;
        if (item == "*") {
            all = true;
            continue;
        }
        const auto found = std::find_if(std::begin(Events::Types), std::end(Events::Types),
                                        [&](const char* type) { return item == type; });
        if (found == std::end(Events::Types))
            throw EWebhookError(fmt::format("\"{}\" is no event type; give * or some of: {}",
                                            Shortened(std::string(item)), fmt::join(Events::Types, ", ")));
        chosen[static_cast<std::size_t>(found - std::begin(Events::Types))] = true;
    }
    if (all || std::none_of(chosen.begin(), chosen.end(), [](bool b) { return b; })) return "*";
    std::string out;
    for (std::size_t t = 0; t < chosen.size(); ++t)
        if (chosen[t]) out += (out.empty() ? "" : ",") + std::string(Events::Types[t]);
    return out;
}

bool Wants(std::string_view events, std::string_view type) {
    if (events == "*") return true;
    const std::string list = "," + std::string(events) + ",";
    return list.find("," + std::string(type) + ",") != std::string::npos;
}

std::string Signature(std::string_view secret, std::int64_t unixSeconds, std::string_view body) {
    const std::string stamp = std::to_string(unixSeconds);
    std::string signed_ = stamp + "." + std::string(body);
    const CryptoLib::Sha256Digest mac = CryptoLib::HmacSha256(CryptoLib::AsBytes(secret), CryptoLib::AsBytes(signed_));
    return "t=" + stamp + ",v1=" + Hex(mac);
}

TEndpoint AddEndpoint(const std::string& dataBaseName, const std::string& url, const std::string& events) {
    if (const std::string problem = UrlProblem(url, Utils::LicManSettings::WebhookPlainHttp); !problem.empty())
        throw EWebhookError("The webhook URL cannot be used: " + problem);
    TEndpoint endpoint;
    endpoint.Url = url;
    endpoint.Events = CheckedEvents(events);
    endpoint.Secret = NewSecret();
    const std::string stored = Quarn::Crypto::Encrypt(SettingsKeyOrFail(), endpoint.Secret);
    endpoint.Created = Events::TimeText(Clock::now());
    endpoint.Id = InOutbox(dataBaseName, [&](FireDAC::TFDConnection& connection) {
        connection.ExecSQL("INSERT INTO history.EventEndpoint (Url, Events, Secret, Created, Cursor)"
                           " VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(Seq), 0) FROM history.EventOutbox))",
                           {endpoint.Url, endpoint.Events, stored, endpoint.Created});
        return IntOf(Rows(connection, "SELECT last_insert_rowid()").front()[0]);
    });
    WriteLog(LoggerPro::TLogType::Info,
             fmt::format("Webhook endpoint {} added: {} for {}", endpoint.Id, endpoint.Url, endpoint.Events));
    EventsCommitted(true); // its first scan of the expiry dates
    return endpoint;
}

std::vector<TEndpoint> ListEndpoints(const std::string& dataBaseName) {
    return InOutbox(dataBaseName, [](FireDAC::TFDConnection& connection) {
        std::vector<TEndpoint> list;
        for (const FireDAC::TFDRow& row :
             Rows(connection, std::string("SELECT e.EndpointId, e.Url, e.Events, e.Created, e.Delivered, e.Failed,"
                                          " e.Attempts, e.NextAttempt, (SELECT COUNT(*) FROM history.EventOutbox o"
                                          " WHERE o.Seq > e.Cursor AND ") +
                                  WantedSQL + ") FROM history.EventEndpoint e ORDER BY e.EndpointId")) {
            TEndpoint e;
            e.Id = IntOf(row[0]);
            e.Url = TextOf(row[1]);
            e.Events = TextOf(row[2]);
            e.Created = TextOf(row[3]);
            e.Delivered = IntOf(row[4]);
            e.Failed = IntOf(row[5]);
            e.Attempts = IntOf(row[6]);
            if (std::holds_alternative<std::int64_t>(row[7]))
                e.NextAttempt = Events::TimeText(FromUnixMs(IntOf(row[7])));
            e.Waiting = IntOf(row[8]);
            list.push_back(std::move(e));
        }
        return list;
    });
}

bool RemoveEndpoint(const std::string& dataBaseName, std::int64_t id) {
    const bool removed = InOutbox(dataBaseName, [id](FireDAC::TFDConnection& connection) {
        return connection.ExecSQL("DELETE FROM history.EventEndpoint WHERE EndpointId = ?1", {id}) > 0;
    });
    if (removed) WriteLog(LoggerPro::TLogType::Info, fmt::format("Webhook endpoint {} removed", id));
    return removed;
}

std::vector<TAttempt> Attempts(const std::string& dataBaseName, std::int64_t endpointId, std::int64_t limit) {
    return InOutbox(dataBaseName, [&](FireDAC::TFDConnection& connection) {
        std::vector<TAttempt> list;
        for (const FireDAC::TFDRow& row :
             Rows(connection,
                  "SELECT EndpointId, EventId, Type, Time, Status, DurationMs, Error, Result FROM history.EventAttempt"
                  " WHERE :Endpoint = 0 OR EndpointId = :Endpoint ORDER BY AttemptId DESC LIMIT :Limit",
                  {{"Endpoint", endpointId}, {"Limit", std::clamp<std::int64_t>(limit, 1, 10000)}})) {
            list.push_back({IntOf(row[0]), TextOf(row[1]), TextOf(row[2]), TextOf(row[3]), IntOf(row[4]), IntOf(row[5]),
                            TextOf(row[6]), TextOf(row[7])});
        }
        return list;
    });
}

TAttempt SendTest(const std::string& dataBaseName, std::int64_t id) {
    std::string url, stored;
    InOutbox(dataBaseName, [&](FireDAC::TFDConnection& connection) {
        const auto rows =
            Rows(connection, "SELECT Url, Secret FROM history.EventEndpoint WHERE EndpointId = :Id", {{"Id", id}});
        if (rows.empty()) throw EWebhookError(fmt::format("There is no webhook endpoint {}", id));
        url = TextOf(rows[0][0]);
        stored = TextOf(rows[0][1]);
    });
    std::string secret = Quarn::Crypto::Decrypt(SettingsKeyOrFail(), stored);
    const std::string eventId = Events::NewEventId();
    const std::string time = Events::TimeText(Clock::now());
    const std::string body = Events::EventBody(eventId, "webhook.test", time, fmt::format("{{\"endpoint\":{}}}", id));
    Web::Client::TClient client;
    const TSent sent = Send(client, ConfiguredTiming(), url, secret, eventId, "webhook.test", body);
    CryptoLib::Cleanse(secret.data(), secret.size());
    InOutbox(dataBaseName, [&](FireDAC::TFDConnection& connection) {
        RecordAttempt(connection, id, 0, eventId, "webhook.test", sent, "test");
    });
    return {id,
            eventId,
            "webhook.test",
            sent.Time,
            sent.Reply.Status,
            static_cast<std::int64_t>(sent.Reply.Duration.count()),
            ErrorOf(sent.Reply),
            "test"};
}

// ---- the delivery's threads ------------------------------------------------------------------

TDelivery::TDelivery(std::string dataBaseName, TTiming timing, std::vector<std::int32_t> thresholds,
                     std::int64_t outboxMaxEntries, bool allowPlainHttp)
    : dataBaseName_(std::move(dataBaseName)), timing_(timing), thresholds_(std::move(thresholds)),
      outboxMaxEntries_(outboxMaxEntries), allowPlainHttp_(allowPlainHttp) {
    thread_ = std::thread([this] { Run(); });
    std::lock_guard guard(RunningLock);
    Running = this;
}

TDelivery::~TDelivery() {
    {
        std::lock_guard guard(RunningLock);
        if (Running == this) Running = nullptr;
    }
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The workers are started by the scheduling thread only, which has ended.
    for (std::thread& worker : workers_)
        if (worker.joinable()) worker.join();
}

void TDelivery::Wake(bool scanExpiries) {
    {
        std::lock_guard guard(lock_);
        woken_ = true;
        scan_ = scan_ || scanExpiries;
    }
    wake_.notify_all();
}

void EventsCommitted(bool expiryChanged) noexcept {
    std::lock_guard guard(RunningLock);
    if (Running) Running->Wake(expiryChanged);
}

void TDelivery::Run() {
    Clock::time_point lastScan{}, lastPrune{};
    std::chrono::milliseconds pause{0};
    for (;;) {
        bool scan = false;
        {
            std::unique_lock guard(lock_);
            // New events matter only to an endpoint that has had every event before them: one
            // waiting for a retry or being delivered to (or none at all) lets the change calls
            // commit unheeded. A worker done with an endpoint has this thread look again.
            if (pause > std::chrono::milliseconds::zero())
                wake_.wait_for(guard, pause, [this] { return stopping_ || scan_ || finished_ || (woken_ && idle_); });
            if (stopping_) return;
            woken_ = false;
            finished_ = false;
            scan = scan_ || Clock::now() - lastScan >= timing_.ScanInterval;
            scan_ = false;
        }
        if (scan) {
            lastScan = Clock::now();
            try {
                // With no endpoint, nobody would get the events: a new endpoint's first scan
                // finds the licences that are due by then.
                if (HasEndpoints()) Events::ScanExpiries(dataBaseName_, thresholds_, lastScan);
            } catch (const std::exception& error) {
                WriteLog(LoggerPro::TLogType::Error, std::string("The expiry scan failed: ") + error.what());
            }
        }
        try {
            bool idle = false;
            pause = Schedule(idle);
            bool flowing = false;
            {
                std::lock_guard guard(lock_);
                idle_ = idle;
                flowing = std::any_of(endpoints_.begin(), endpoints_.end(),
                                      [](const auto& entry) { return entry.second.Busy; });
            }
            // The figures once a second while events flow, and whenever the flow stops.
            if (!flowing || Clock::now() - figuresTaken_ >= std::chrono::seconds(1)) TakeFigures();
        } catch (const std::exception& error) {
            WriteLog(LoggerPro::TLogType::Error, std::string("Webhook delivery: ") + error.what());
            pause = std::min(timing_.FirstRetry, std::chrono::milliseconds(5000));
        }
        if (Clock::now() - lastPrune >= std::chrono::minutes(1)) {
            lastPrune = Clock::now();
            try {
                PruneOutbox(dataBaseName_, outboxMaxEntries_, lastPrune);
            } catch (const std::exception& error) {
                WriteLog(LoggerPro::TLogType::Error, std::string("Pruning the event outbox failed: ") + error.what());
            }
        }
        const auto untilScan =
            std::chrono::duration_cast<std::chrono::milliseconds>(lastScan + timing_.ScanInterval - Clock::now());
        pause = std::max(std::chrono::milliseconds(1), std::min(pause, untilScan));
    }
}

std::chrono::milliseconds TDelivery::Schedule(bool& idle) {
    struct TRow {
        std::int64_t Id, NextAttempt;
        bool Pending; // some event after its cursor
    };
    std::vector<TRow> rows;
    {
        // No outbox yet: nothing to deliver (and no file made for it).
        FireDAC::TFDConnection connection;
        if (!Events::OpenOutbox(connection, dataBaseName_, false)) return std::chrono::minutes(1);
        for (const FireDAC::TFDRow& row :
             Rows(connection, "SELECT e.EndpointId, e.NextAttempt, EXISTS (SELECT 1 FROM history.EventOutbox o"
                              " WHERE o.Seq > e.Cursor) FROM history.EventEndpoint e ORDER BY e.EndpointId"))
            rows.push_back({IntOf(row[0]), IntOf(row[1]), IntOf(row[2]) != 0});
    }
    std::chrono::milliseconds pause = std::chrono::minutes(1);
    const Clock::time_point now = Clock::now();
    bool queued = false;
    std::lock_guard guard(lock_);
    // The endpoints removed meanwhile are forgotten (a worker still busy with one keeps it).
    std::erase_if(endpoints_, [&](const auto& entry) {
        return !entry.second.Busy &&
               std::none_of(rows.begin(), rows.end(), [&](const TRow& row) { return row.Id == entry.first; });
    });
    for (const TRow& row : rows) {
        TEndpointState& endpoint = endpoints_[row.Id];
        if (endpoint.Busy) continue; // its worker has this thread look again when done
        if (!row.Pending) {
            idle = true;
            continue;
        }
        const Clock::time_point due = std::max(FromUnixMs(row.NextAttempt), endpoint.Later);
        if (due > now) {
            pause = std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(due - now));
            continue;
        }
        endpoint.Busy = true;
        ready_.push_back(row.Id);
        queued = true;
    }
    if (!queued) return pause;
    // A worker for each endpoint waiting, as far as the bound allows.
    while (freeWorkers_ < ready_.size() && workers_.size() < DeliveryWorkers) {
        try {
            workers_.emplace_back([this] { Work(); });
            ++freeWorkers_; // counted free until it takes an endpoint
        } catch (const std::system_error&) {
            if (!workers_.empty()) break; // the workers there serve them all in turn
            // None to serve them: they are due again at the next look.
            for (std::int64_t id : ready_) endpoints_[id].Busy = false;
            ready_.clear();
            throw;
        }
    }
    work_.notify_all();
    return pause;
}

void TDelivery::Work() {
    Web::Client::TClient client; // its own: a client is for one thread at a time
    std::unique_lock guard(lock_);
    for (;;) {
        work_.wait(guard, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        const std::int64_t id = ready_.front();
        ready_.pop_front();
        --freeWorkers_;
        guard.unlock();
        Clock::time_point later{};
        try {
            later = DeliverTo(id, client);
        } catch (const std::exception& error) {
            WriteLog(LoggerPro::TLogType::Error,
                     fmt::format("Webhook endpoint {}: delivery failed: {}", id, error.what()));
            later = Clock::now() + std::min(timing_.FirstRetry, std::chrono::milliseconds(5000));
        }
        guard.lock();
        ++freeWorkers_;
        TEndpointState& endpoint = endpoints_[id];
        endpoint.Busy = false;
        endpoint.Later = later;
        finished_ = true;
        wake_.notify_all();
    }
}

Clock::time_point TDelivery::DeliverTo(std::int64_t endpointId, Web::Client::TClient& client) {
    constexpr std::int64_t Batch = 64;
    std::int64_t cursor = 0, attempts = 0, firstAttempt = 0;
    std::string url, wanted, stored;
    struct TEvent {
        std::int64_t Seq;
        std::string Id, Type, Body;
    };
    std::vector<TEvent> events;
    std::int64_t last = 0; // the newest event looked at
    {
        FireDAC::TFDConnection connection;
        if (!Events::OpenOutbox(connection, dataBaseName_, false)) return {};
        const auto rows = Rows(connection,
                               "SELECT Cursor, Attempts, FirstAttempt, NextAttempt, Url, Events, Secret"
                               " FROM history.EventEndpoint WHERE EndpointId = :Id",
                               {{"Id", endpointId}});
        if (rows.empty()) return {}; // removed meanwhile
        const FireDAC::TFDRow& row = rows.front();
        if (IntOf(row[3]) > UnixMs(Clock::now())) return {}; // a retry not yet due
        cursor = last = IntOf(row[0]);
        attempts = IntOf(row[1]);
        firstAttempt = IntOf(row[2]);
        url = TextOf(row[4]);
        wanted = TextOf(row[5]);
        stored = TextOf(row[6]);
        if (UrlProblem(url, allowPlainHttp_) != "") {
            // Allowed when it was added, no longer by the settings: kept, and tried when allowed again.
            return Clock::now() + std::chrono::minutes(1);
        }
        for (const FireDAC::TFDRow& event : Rows(connection,
                                                 "SELECT Seq, EventId, Type, Body FROM history.EventOutbox"
                                                 " WHERE Seq > :Cursor ORDER BY Seq LIMIT :Batch",
                                                 {{"Cursor", cursor}, {"Batch", Batch}})) {
            last = IntOf(event[0]);
            if (Wants(wanted, TextOf(event[2])))
                events.push_back({last, TextOf(event[1]), TextOf(event[2]), TextOf(event[3])});
        }
    } // closed: no lock of it is held while the requests are sent
    if (events.empty()) {
        // Nothing it wants: the cursor moves past what was looked at.
        if (last > cursor)
            InOwnTransaction(dataBaseName_, [&](FireDAC::TFDConnection& connection) {
                connection.ExecSQL("UPDATE history.EventEndpoint SET Cursor = ?2 WHERE EndpointId = ?1 AND"
                                   " Cursor = ?3",
                                   {endpointId, last, cursor});
            });
        return {};
    }
    const std::optional<std::string> key = Utils::LicManSettings::SettingsKey();
    std::string secret;
    try {
        secret = key ? Quarn::Crypto::Decrypt(*key, stored) : std::string();
    } catch (const std::exception&) {}
    if (secret.empty()) {
        WriteLog(LoggerPro::TLogType::Error,
                 fmt::format("Webhook endpoint {}: its secret cannot be read under the settings key; nothing is "
                             "delivered to it",
                             endpointId));
        return Clock::now() + std::chrono::minutes(1);
    }
    for (const TEvent& event : events) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) break;
        }
        const TSent sent = Send(client, timing_, url, secret, event.Id, event.Type, event.Body);
        const std::int64_t after = UnixMs(Clock::now());
        const char* result = "delivered";
        if (!Acknowledged(sent.Reply)) {
            firstAttempt = attempts > 0 ? firstAttempt : after;
            result = after - firstAttempt >= timing_.GiveUpAfter.count() ? "failed" : "retry";
        }
        const std::string outcome = result;
        // Its locks on the history file end with the transaction (a connection kept open would
        // keep them, exclusive, while the next request is out, and the change calls would wait).
        InOwnTransaction(dataBaseName_, [&](FireDAC::TFDConnection& connection) {
            RecordAttempt(connection, endpointId, event.Seq, event.Id, event.Type, sent, result);
            if (outcome == "retry") {
                const std::int64_t next = after + RetryDelay(timing_, attempts + 1).count();
                connection.ExecSQL("UPDATE history.EventEndpoint SET Attempts = Attempts + 1,"
                                   " FirstAttempt = ?2, NextAttempt = ?3 WHERE EndpointId = ?1",
                                   {endpointId, firstAttempt, next});
            } else {
                connection.ExecSQL(std::string("UPDATE history.EventEndpoint SET Cursor = ?2, Attempts = 0,"
                                               " FirstAttempt = NULL, NextAttempt = NULL, ") +
                                       (outcome == "delivered" ? "Delivered = Delivered + 1" : "Failed = Failed + 1") +
                                       " WHERE EndpointId = ?1",
                                   {endpointId, event.Seq});
            }
        });
        ServiceMetrics::CountDelivery(outcome);
        if (outcome == "retry") {
            ++attempts;
            WriteLog(LoggerPro::TLogType::Warning,
                     fmt::format("Webhook endpoint {}: event {} not delivered ({}); attempt {}, tried again later",
                                 endpointId, event.Id, ErrorOf(sent.Reply), attempts));
            break;
        }
        if (outcome == "failed")
            WriteLog(LoggerPro::TLogType::Error,
                     fmt::format("Webhook endpoint {}: event {} given up after {} attempts ({})", endpointId, event.Id,
                                 attempts + 1, ErrorOf(sent.Reply)));
        attempts = 0;
    }
    CryptoLib::Cleanse(secret.data(), secret.size());
    return {};
}

void TDelivery::TakeFigures() {
    figuresTaken_ = Clock::now();
    FireDAC::TFDConnection connection;
    if (!Events::OpenOutbox(connection, dataBaseName_, false)) return;
    // What some endpoint still waits for, and the time of the oldest of it.
    const auto waiting = Rows(connection, std::string("SELECT COUNT(*), CAST(strftime('%s', MIN(o.Time)) AS INTEGER)"
                                                      " FROM history.EventOutbox o WHERE o.Seq > (SELECT MIN(Cursor)"
                                                      " FROM history.EventEndpoint) AND EXISTS (SELECT 1 FROM"
                                                      " history.EventEndpoint e WHERE o.Seq > e.Cursor AND ") +
                                              WantedSQL + ")");
    ServiceMetrics::SetOutbox(IntOf(waiting.front()[0]), IntOf(waiting.front()[1]));
}

bool TDelivery::HasEndpoints() {
    FireDAC::TFDConnection connection;
    return Events::OpenOutbox(connection, dataBaseName_, false) &&
           !Rows(connection, "SELECT 1 FROM history.EventEndpoint LIMIT 1").empty();
}

void PruneOutbox(const std::string& dataBaseName, std::int64_t maxEntries, std::chrono::system_clock::time_point now) {
    {
        FireDAC::TFDConnection connection;
        if (!Events::OpenOutbox(connection, dataBaseName, false)) return;
    }
    InOutbox(dataBaseName, [&](FireDAC::TFDConnection& connection) {
        connection.ExecSQL("DELETE FROM history.EventAttempt WHERE Time < ?1",
                           {Events::TimeText(now - Events::AttemptRetention)});
        const std::int64_t count = IntOf(Rows(connection, "SELECT COUNT(*) FROM history.EventOutbox").front()[0]);
        if (count <= maxEntries) return;
        // Delivered: every endpoint is past it (with no endpoint, every event is).
        connection.ExecSQL("DELETE FROM history.EventOutbox WHERE Seq IN (SELECT Seq FROM history.EventOutbox"
                           " WHERE Seq <= COALESCE((SELECT MIN(Cursor) FROM history.EventEndpoint),"
                           " (SELECT MAX(Seq) FROM history.EventOutbox)) ORDER BY Seq LIMIT ?1)",
                           {count - maxEntries});
    });
}

} // namespace Webhooks
