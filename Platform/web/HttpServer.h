// HttpServer: the HTTP server joined to the web dispatch framework (TIdHTTPWebBrokerBridge).
//
// Contract
// - Plain HTTP/1.x. Activated with no bindings, the server adds one for all IPv4 addresses and,
//   where the system supports IPv6, one for all IPv6 addresses (v6-only, so both can bind) on
//   DefaultPort. No port sharing (a port another socket listens on is refused; SO_REUSEADDR is
//   set only so connections of an earlier run left in TIME_WAIT do not block a restart); the
//   listen backlog is 15; port 0 lets the system choose a port per binding, and after
//   activation each binding's Port holds the port it got.
// - Activation binds every binding before any thread starts. A binding that fails closes the
//   ones already opened; the server stays inactive and EIdSocketError propagates.
// - One listening thread per binding. Every accepted connection is handed to a connection
//   thread (ConnectionPool.h: their number is not limited; each has a stack of
//   ConnectionStackBytes; a thread serves one connection at a time, then waits up to
//   ThreadKeepTime for the next), which reads one request, runs it through the handler and
//   writes the response with "Connection: close" (HttpConnection.h). Every method is handed to
//   the handler. A request target in absolute form ("http://host/path?query") is taken as its
//   path and query.
// - Kept connections (MaxRequestsPerConnection above 1): a reply to an HTTP/1.1 request
//   without "Connection: close", or to an HTTP/1.0 one asking for "keep-alive", leaves the
//   connection open for the next request (with "Keep-Alive: timeout=..., max=..."), until it
//   has carried MaxRequestsPerConnection (the last reply says "Connection: close"). The
//   connection thread stays with it: it waits up to KeepAliveIdle for the next request's first
//   bytes, then closes it without an answer; the head of each request has HeadDeadline from
//   its first bytes, and the whole request RequestDeadline. The early answers (408, 413, 431,
//   400, 503, a refused admission) and a failure's 500 close the connection as before. A kept
//   connection holds its place under the caps until it closes. Deactivation closes kept
//   connections waiting for their next request at once, and a request being worked on is the
//   connection's last.
// - A failure escaping the handler is answered 500 "text/html; charset=utf-8" with the
//   failure's message (HTML-escaped) as body.
// - Admission (Web.h): once the header block has arrived the request's head is admitted
//   (options.Admission) before any of its body is read, and "100 Continue" goes out only to a
//   request whose body is wanted. A refused request gets its answer at once ("Connection:
//   close"), with at most AdmissionPrefixBytes of its body read and the rest discarded.
// - Caps (options.Caps): a connection beyond the cap of its client address or the total cap is
//   closed as soon as it is accepted, before any of it is read.
// - Safeguards: TLS handshake and header block not arrived within HeadDeadline of the accept,
//   or the body not within RequestDeadline -> 408 (a handshake that is late gets no answer);
//   header block over MaxHeaderBytes -> 431; declared or received body over MaxBodyBytes ->
//   413; bodies in flight over MaxBodiesInFlight -> 503; malformed request -> 400. The rest of the request is not read; unread input is
//   discarded for at most LingerTime after the answer so the client sees it before the close.
//   Writing the response has the same deadline.
// - TLS (options.Tls set, Tls.h): every binding of the server speaks HTTPS. The handshake is
//   part of reading the request: it has the same deadline (a client that stalls in it is cut
//   off then, without an answer) and deactivation cuts it off like a read. A connection whose
//   handshake fails (an old protocol version, plain HTTP, no common cipher) is closed without
//   an answer. Each connection takes the context's current certificate pair at its accept, so
//   a reload reaches new connections only. After the response the server sends close_notify.
//   Everything else (limits, answers, threads, deactivation) is as for plain HTTP.
// - Deactivation (SetActive(false), also by the destructor) closes the listeners, disconnects
//   connections still reading their request, and waits without limit for every connection
//   thread: a request being worked on runs to its end and its response is written first;
//   waiting threads end at once.
// - Idle hook: with OnIdle set, the active server keeps one more thread, which calls OnIdle
//   once whenever connections have ended and none has been open for IdleAfter since (after a
//   burst, not between the calls of a steady load); ConnectionPool.h states the details.
// - Threads: SetActive, Bindings() and DefaultPort belong to one controlling thread (the
//   service thread). Active(), ListeningBindings() and ConnectionCount() may be called from
//   any thread, and so may Responsive(). The locking rules of the connection threads are ConnectionPool.h's contract.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Web.h"

namespace Web {

namespace Tls {
class TServerContext;
}

class EIdSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A number of bytes that threads take from and give back to (the request bodies in flight).
// Any thread.
class TByteBudget {
public:
    explicit TByteBudget(std::uint64_t limit) : limit_(limit) {}
    // Takes bytes; false, taking nothing, when that would go over the limit.
    bool Take(std::uint64_t bytes);
    void Give(std::uint64_t bytes);
    std::uint64_t Limit() const { return limit_; }
    std::uint64_t InUse() const { return inUse_.load(); }

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> inUse_{0};
};

inline constexpr std::uint64_t DefaultBodiesInFlight = 1ull << 30;

// The connections open at once, per client address (Web.h AddressKey: IPv6 by /64) and in
// total, shared by every server whose options are copies of one another. Any thread.
class TConnectionCaps {
public:
    TConnectionCaps(std::size_t perAddress, std::size_t total) : perAddress_(perAddress), total_(total) {}
    // A place for a connection from that address, given back when the last copy of it goes;
    // null (counted in quarnhub_connections_refused_total) when a cap is reached.
    std::shared_ptr<void> Take(const std::string& address);
    std::size_t PerAddress() const { return perAddress_; }
    std::size_t Total() const { return total_; }
    std::size_t Open() const;

private:
    const std::size_t perAddress_;
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;                                // guarded by mutex_
    std::unordered_map<std::string, std::size_t> counts_; // guarded by mutex_
};

inline constexpr std::size_t DefaultConnectionsPerAddress = 64;
inline constexpr std::size_t DefaultConnectionsInTotal = 4096;

struct THttpServerOptions {
    std::chrono::milliseconds RequestDeadline{60000};
    // The TLS handshake and the request's header block must have arrived within this time of
    // the accept (the body has RequestDeadline); 408 when the header block is late.
    std::chrono::milliseconds HeadDeadline{10000};
    // Connections beyond these caps are closed at once, unread.
    std::shared_ptr<TConnectionCaps> Caps =
        std::make_shared<TConnectionCaps>(DefaultConnectionsPerAddress, DefaultConnectionsInTotal);
    std::size_t MaxHeaderBytes = 64 * 1024;
    std::uint64_t MaxBodyBytes = 256ull * 1024 * 1024;
    int ListenBacklog = 15;
    std::chrono::milliseconds LingerTime{1000};
    // Stack of each connection thread. Request handling (dispatch, SQLite, JSON, compression)
    // needs well under a tenth of it; small stacks are reused by the C library between threads.
    std::size_t ConnectionStackBytes = 512 * 1024;
    // Called on the server's idle thread once the server has been without connections for
    // IdleAfter after serving some (for example to give memory back). Empty: no idle thread.
    std::function<void()> OnIdle;
    std::chrono::milliseconds IdleAfter{1000};
    // Requests one connection may carry (HTTP/1.1 persistent connections); 1: every reply says
    // "Connection: close" and the connection closes after it, as the original protocol has it.
    std::size_t MaxRequestsPerConnection = 1;
    // How long a kept connection waits for the first bytes of its next request before it is
    // closed (without an answer); its head then has HeadDeadline.
    std::chrono::milliseconds KeepAliveIdle{5000};
    // How long a connection thread whose connection has ended waits for another before it ends.
    std::chrono::milliseconds ThreadKeepTime{5000};
    // Whether requests and connections count in the process's metrics (Metrics.h): off for a
    // listener that serves the metrics themselves.
    bool Metered = true;
    // Runs one request on its connection's thread. Empty: WebRequestHandler().HandleRequest.
    std::function<void(TWebRequest&, TWebResponse&)> Handler;
    // Decides from a request's head what becomes of its body (Web.h, TAdmission), on the
    // connection's thread. Empty: WebRequestHandler().Admit when Handler is empty too, else
    // every body is read.
    std::function<TAdmission(TWebRequest&, TWebResponse&)> Admission;
    // The bound on all request bodies being read or held at once, shared by every server whose
    // options are copies of these; a body that would go beyond it is answered 503 with a
    // plain text. Default 1 GiB.
    std::shared_ptr<TByteBudget> BodyBudget = std::make_shared<TByteBudget>(DefaultBodiesInFlight);
    // A header every reply of this server carries (e.g. Strict-Transport-Security on the HTTPS
    // server); empty name: none.
    std::pair<std::string, std::string> EveryReplyHeader;
    // HTTPS on every binding, with this context's certificate pair; nullptr: plain HTTP.
    std::shared_ptr<Tls::TServerContext> Tls;
    // Called on the connection's thread once a response has been written (an access log):
    // the request, the status, the bytes of the response body and the time from the request
    // having been read to the response's last byte. Empty: nothing. Must not throw.
    std::function<void(const TWebRequest& request, int status, std::uint64_t bodyBytes, std::chrono::microseconds took)>
        OnAnswered;
};

struct TIdSocketHandle {
    std::string IP;         // "" = every address of the family
    std::uint16_t Port = 0; // the port asked for; after activation, the port bound
    int IPVersion = 4;      // 4 or 6
};

// The server's bindings: changed only while the server is inactive.
class TIdSocketHandles {
public:
    TIdSocketHandle& Add(std::string ip, std::uint16_t port, int ipVersion = 4);
    void Clear() { items_.clear(); }
    std::size_t Count() const { return items_.size(); }
    const TIdSocketHandle& operator[](std::size_t index) const { return items_.at(index); }
    std::vector<TIdSocketHandle>::const_iterator begin() const { return items_.begin(); }
    std::vector<TIdSocketHandle>::const_iterator end() const { return items_.end(); }

private:
    friend class TIdHTTPWebBrokerBridge;
    std::vector<TIdSocketHandle> items_;
};

class TIdHTTPWebBrokerBridge {
public:
    explicit TIdHTTPWebBrokerBridge(THttpServerOptions options = {});
    ~TIdHTTPWebBrokerBridge(); // deactivates
    TIdHTTPWebBrokerBridge(const TIdHTTPWebBrokerBridge&) = delete;
    TIdHTTPWebBrokerBridge& operator=(const TIdHTTPWebBrokerBridge&) = delete;

    std::uint16_t DefaultPort = 0;

    bool Active() const;
    // true: bind and listen (throws EIdSocketError); false: close and wait. Idempotent.
    void SetActive(bool value);

    // The bindings to open; none: all IPv4 and all IPv6 addresses on DefaultPort. Activation
    // leaves them as the caller set them (ListeningBindings() tells what was opened).
    TIdSocketHandles& Bindings() { return bindings_; }
    // The bindings as listened on (bound ports), or none while inactive. Any thread.
    std::vector<TIdSocketHandle> ListeningBindings() const;
    // Connection threads not yet joined (serving, waiting for a connection, or ended). Any
    // thread.
    std::size_t ConnectionCount() const;
    // Whether every listening thread still takes work: a no-op is handed to each and must run
    // within timeout (the watchdog's question). True while inactive or while SetActive runs on
    // the controlling thread. Any thread.
    bool Responsive(std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    TIdSocketHandles bindings_;
    std::unique_ptr<Impl> impl_;
};

} // namespace Web
