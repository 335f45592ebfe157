// Webhooks: the endpoints that administrators configure, and the delivery of the outbox's
// events to them (Events.h keeps the tables; docs/events.md is the receivers' description).
//
// - An endpoint is a URL (https://, or http:// to a loopback address only unless the setting
//   WebhookPlainHttp allows any host; no user name or password in it, no fragment), the event
//   types it wants ("*" for all) and a secret made by the service: "whsec_" and 43 characters
//   of 32 random bytes, shown once by AddEndpoint and stored encrypted under the settings key
//   (Quarn.Crypto), never logged or shown again. A new endpoint gets the events made after it.
// - Each delivery is a POST of the event's body (JSON: id, type, time, data) with the headers
//   "Quarn-Event-Id", "Quarn-Event-Type" and "Quarn-Signature: t=<Unix seconds>,v1=<hex of
//   HMAC-SHA-256 under the secret of <t> "." <body>>", within 10 s, no redirect followed,
//   https verified against the system's trust store. A 2xx status is an acknowledgement.
// - Order: an endpoint gets its events one at a time in the order they were made; the next
//   waits until the one before was acknowledged or given up. A failure is tried again after
//   FirstRetry, doubling each time up to MaxRetry, for GiveUpAfter from the first attempt;
//   then the event is marked failed for that endpoint (counted) and the next one follows.
// - TDelivery runs on threads of its own: the change calls only wake it. Its scheduling thread
//   scans the expiry dates (Events::ScanExpiries) at start, every ScanInterval and after a
//   change to an expiry date, prunes the outbox (delivered events beyond EventOutboxMaxEntries,
//   oldest first, and attempts older than Events::AttemptRetention), and hands each endpoint
//   that has an event due to a delivery worker. Endpoints are independent: a worker serves one
//   endpoint at a time, and an endpoint is served by one worker at a time (so its order holds);
//   a slow or dead endpoint holds up its own events only. The workers are started as endpoints
//   need them, at most DeliveryWorkers; with more endpoints due at once than that, the others
//   wait for the next free worker, in the order they became due. A worker's writes are short
//   transactions on a connection of their own, closed before the next request is sent.
// - Every function that takes a database name works on connections of its own (any thread) and
//   throws FireDAC::EFDException on a database failure, EWebhookError on a refused request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Web::Client {
class TClient;
}

namespace Webhooks {

class EWebhookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// When and how long deliveries are tried. The environment variable QUARN_WEBHOOK_TIMING
// ("<first retry ms>,<timeout ms>,<give up ms>,<scan ms>[,<longest pause ms>]") shortens them
// for tests.
struct TTiming {
    std::chrono::milliseconds FirstRetry{10000};
    std::chrono::milliseconds MaxRetry{std::chrono::hours(1)};
    std::chrono::milliseconds Timeout{10000};
    std::chrono::milliseconds GiveUpAfter{std::chrono::hours(24 * 3)};
    std::chrono::milliseconds ScanInterval{std::chrono::hours(1)};
};
TTiming ConfiguredTiming();
// The pause after the n-th failed attempt (n >= 1).
std::chrono::milliseconds RetryDelay(const TTiming& timing, std::int64_t attempts);

// Why the URL may not be an endpoint's, or "".
std::string UrlProblem(std::string_view url, bool allowPlainHttp);
// The event types an endpoint asks for, checked and written the one way: "*" or the names
// of Events::Types separated by commas, in that order. Throws EWebhookError naming a type
// that is none.
std::string CheckedEvents(std::string_view events);
bool Wants(std::string_view events, std::string_view type);

// The value of the Quarn-Signature header for a body sent at time t.
std::string Signature(std::string_view secret, std::int64_t unixSeconds, std::string_view body);

struct TEndpoint {
    std::int64_t Id = 0;
    std::string Url;
    std::string Events;
    std::string Created;
    std::int64_t Waiting = 0; // events made after it that it has not had yet
    std::int64_t Delivered = 0;
    std::int64_t Failed = 0;
    std::int64_t Attempts = 0; // of the event it is being tried with
    std::string NextAttempt;   // "" when none is due
    std::string Secret;        // AddEndpoint's result only
};

// Adds an endpoint; the result holds its secret (the only time it is shown).
TEndpoint AddEndpoint(const std::string& dataBaseName, const std::string& url, const std::string& events);
std::vector<TEndpoint> ListEndpoints(const std::string& dataBaseName);
// False when there is no such endpoint.
bool RemoveEndpoint(const std::string& dataBaseName, std::int64_t id);

struct TAttempt {
    std::int64_t EndpointId = 0;
    std::string EventId;
    std::string Type;
    std::string Time;
    std::int64_t Status = 0;
    std::int64_t DurationMs = 0;
    std::string Error;
    std::string Result; // "delivered", "retry", "failed", "test"
};
// The newest attempts first, of one endpoint (0: of all), at most limit.
std::vector<TAttempt> Attempts(const std::string& dataBaseName, std::int64_t endpointId, std::int64_t limit);

// Sends the endpoint a "webhook.test" event now (not through the outbox; recorded as an
// attempt with result "test"). Throws EWebhookError when there is no such endpoint.
TAttempt SendTest(const std::string& dataBaseName, std::int64_t id);

// Drops the delivered events beyond maxEntries, oldest first (those an endpoint still waits
// for stay), and the attempts older than Events::AttemptRetention at now. No effect on a
// history file without an outbox. The delivery's scheduling thread runs it once a minute.
void PruneOutbox(const std::string& dataBaseName, std::int64_t maxEntries, std::chrono::system_clock::time_point now);

// At most this many endpoints are being delivered to at once (one thread each).
inline constexpr std::size_t DeliveryWorkers = 8;

// The delivery's threads; at most one TDelivery per process (the service's). Starts at once.
class TDelivery {
public:
    TDelivery(std::string dataBaseName, TTiming timing, std::vector<std::int32_t> thresholds,
              std::int64_t outboxMaxEntries, bool allowPlainHttp);
    ~TDelivery(); // stops; a delivery under way ends within its timeout
    TDelivery(const TDelivery&) = delete;
    TDelivery& operator=(const TDelivery&) = delete;

    // Something was committed: deliver soon to an endpoint that has had every event before
    // (and scan the expiry dates, then look at every endpoint, when asked).
    void Wake(bool scanExpiries);

private:
    // What the scheduling thread keeps of an endpoint (guarded by lock_).
    struct TEndpointState {
        bool Busy = false;                             // queued for a worker, or being delivered to
        std::chrono::system_clock::time_point Later{}; // not tried before (its URL or secret unusable)
    };
    void Run();  // the scheduling thread
    void Work(); // a delivery worker
    // One look at the endpoints: those with an event due are queued for the workers; the time
    // until the next is due. idle: some endpoint has had every event (new events are for it at
    // once).
    std::chrono::milliseconds Schedule(bool& idle);
    // Delivers to one endpoint the events due, in order, until one fails or a batch is done;
    // the time before which it should not be tried again (for reasons the outbox does not
    // keep), else the epoch.
    std::chrono::system_clock::time_point DeliverTo(std::int64_t endpointId, Web::Client::TClient& client);
    bool HasEndpoints();
    void TakeFigures(); // for the metrics (ServiceMetrics::SetOutbox)

    std::string dataBaseName_;
    TTiming timing_;
    std::vector<std::int32_t> thresholds_;
    std::int64_t outboxMaxEntries_;
    bool allowPlainHttp_;
    std::mutex lock_;
    std::condition_variable wake_; // the scheduling thread's
    std::condition_variable work_; // the workers'
    bool stopping_ = false, woken_ = false, scan_ = true, idle_ = false;
    bool finished_ = false; // a worker is done with an endpoint: look again
    std::map<std::int64_t, TEndpointState> endpoints_;
    std::deque<std::int64_t> ready_; // endpoints due, in the order they became due
    std::size_t freeWorkers_ = 0;
    std::vector<std::thread> workers_;                     // started by the scheduling thread only
    std::chrono::system_clock::time_point figuresTaken_{}; // the scheduling thread's own
    std::thread thread_;
};

// Called by a change call after its commit, when it made events: wakes the running delivery.
void EventsCommitted(bool expiryChanged) noexcept;

} // namespace Webhooks
