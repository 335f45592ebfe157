// HttpClient: one outgoing HTTP/1.1 POST, over TCP or TLS, for the webhook deliveries. Over
// Boost.Beast and OpenSSL's libssl (through Boost.Asio's SSL stream).
//
// Contract
// - Post sends one request on a new connection ("Connection: close") and reads the status and
//   up to MaxReplyBytes of the reply's body; the connection is closed afterwards. Redirects are
//   not followed: a 3xx is a reply like any other.
// - The whole exchange (resolving, connecting, the TLS handshake, writing, reading) must end
//   within the timeout; else the result is a failure "timed out".
// - https:// URLs: TLS 1.2 or later, the server's certificate verified against the system's
//   trust store (TrustStore.h) and its name (or IP address) checked against the URL's host.
//   There is no way to skip the verification.
// - Never throws: every failure is a result with Status 0 and Error naming it.
// - A TClient may be used by one thread at a time; it holds the TLS settings (the trust store
//   is read once, when it is made).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Web::Client {

struct TRequest {
    std::string Url; // http[s]://host[:port]/path[?query]
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string ContentType = "application/json";
    std::string Body;
    std::chrono::milliseconds Timeout{10000};
};

struct TResult {
    int Status = 0;    // the reply's status; 0 when none came
    std::string Error; // why no reply came ("" when one did)
    std::string Body;  // the reply's body, at most MaxReplyBytes
    std::chrono::milliseconds Duration{0};
};

inline constexpr std::size_t MaxReplyBytes = 4096;

class TClient {
public:
    TClient();
    ~TClient();
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    TResult Post(const TRequest& request) noexcept;

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

} // namespace Web::Client
