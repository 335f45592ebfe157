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
// - A failure escaping the handler is answered 500 "text/html; charset=utf-8" with the
//   failure's message (HTML-escaped) as body.
// - Safeguards: header and body not arrived within RequestDeadline of the accept -> 408;
//   header block over MaxHeaderBytes -> 431; declared or received body over MaxBodyBytes ->
//   413; malformed request -> 400. The rest of the request is not read; unread input is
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

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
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

struct THttpServerOptions {
    std::chrono::milliseconds RequestDeadline{60000};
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
    // How long a connection thread whose connection has ended waits for another before it ends.
    std::chrono::milliseconds ThreadKeepTime{5000};
    // Whether requests and connections count in the process's metrics (Metrics.h): off for a
    // listener that serves the metrics themselves.
    bool Metered = true;
    // Runs one request on its connection's thread. Empty: WebRequestHandler().HandleRequest.
    std::function<void(TWebRequest&, TWebResponse&)> Handler;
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
