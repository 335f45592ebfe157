// Session: quarnctl's connection to the licence data service, one DataSnap session per run.
//
// Contract
// - The first call authenticates with HTTP Basic; the reply names the session ("Pragma:
//   dssession=..."), and every later call sends only that ("Pragma: dssession=<id>"). Once a
//   session is known the password is wiped from memory. Close (or destruction) ends the session
//   with CloseSession.
// - Every call is one HTTP/1.1 request on a new connection (the service closes it after each
//   reply). Connecting, writing and every read must each make progress within Timeout.
// - Failures are Error with the exit code: Unreachable (cannot connect, connection broken, no
//   answer in time), LoginRefused (401/403, or 403 "Session has expired"), ServiceError (the
//   service reported an error; ServiceText() holds its message unchanged and ServiceKind() its
//   kind, or the reply is not the service's), Usage (a URL quarnctl cannot use). The password
//   never appears in a message.
// - Every request asks for the kind of error replies (DSProtocol.h). A service older than the
//   kinds sends none; its replies are then read by their status and texts, as such services
//   always were, in one place (Session.cpp) and nowhere else.
// - https:// URLs: TLS 1.2 or later, the certificate verified against the system's trust store,
//   or against the PEM file CaFile alone when given (a private CA or a self-signed
//   certificate), and its name checked against the URL's host. A failed verification is
//   Unreachable, naming the reason (expired, not for this host, unknown issuer). There is no
//   way to skip the verification. Later calls of a run resume the first call's TLS session.
// - Progress: with ProgressOut set, a reply of at least ProgressThreshold bytes shows one line
//   "quarnctl: receiving <method>: ..." on that stream, rewritten in place and erased at the end.
// - One thread; not copyable.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

namespace Quarnctl {

inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8080/ds_manager/";

struct ConnectionOptions {
    std::string Url{kDefaultUrl}; // http[s]://host[:port]/<context>/
    std::string CaFile;           // https: the trusted certificates (PEM); empty: the system's
    std::string User = "admin";
    std::string Password;
    std::chrono::milliseconds Timeout{30000};
    std::ostream* ProgressOut = nullptr;
    std::size_t ProgressThreshold = std::size_t{1} << 20;
    std::size_t MaxReplyBytes = std::size_t{1} << 30;
};

class Session {
public:
    // Checks the URL (Error Usage); connects only at the first call.
    explicit Session(ConnectionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // GET <context>/rest/<className>/<method>/<args...>: the reply's "result" array. The
    // arguments are percent-encoded path segments.
    boost::json::array Get(std::string_view className, std::string_view method,
                           const std::vector<std::string>& args = {});

    // POST <context>/rest/<className>/"<method>" with body as the method's one object argument
    // (the quoted name calls exactly that method, with no verb prefix).
    // Path arguments, percent-encoded, follow the quoted name.
    boost::json::array Post(std::string_view className, std::string_view method, const boost::json::value& body,
                            const std::vector<std::string>& args = {});

    // GET <context><path> (a path beside the REST context, e.g. "backup"): on 200 the body goes
    // piece by piece to sink, never held whole; other answers fail as a call's do.
    // Returns the reply's content type.
    using Sink = std::function<void(const char* data, std::size_t size)>;
    std::string Download(std::string_view path, const Sink& sink);

    // Whether the request of the last call was sent in full (so the service may have run it
    // even when no reply came).
    bool RequestSent() const noexcept { return sent_; }

    // The password for the login of the first call (the options' until then).
    void SetPassword(std::string password) { options_.Password = std::move(password); }
    const std::string& Password() const noexcept { return options_.Password; }

    // Ends the session with CloseSession; no effect without one. Never throws.
    void Close() noexcept;

    const std::string& Id() const noexcept { return id_; }
    // "host:port" for messages.
    const std::string& Authority() const noexcept { return authority_; }

    struct Reply {
        int Status = 0;
        std::string Reason;
        std::string Pragma;
        std::string ContentType;
        std::string ErrorKind; // the reply's kErrorKindHeader, "" when it has none
        std::string Body;
    };

private:
    Reply Exchange(std::string_view verb, const std::string& target, std::string_view body, std::string_view what,
                   const Sink* sink = nullptr);
    boost::json::array Result(const Reply& reply, std::string_view what);
    void KeepSession(std::string_view pragma);

    ConnectionOptions options_;
    std::string host_;
    std::string port_;
    std::string authority_;
    std::string contextPath_; // encoded, with leading and trailing "/"
    std::string id_;
    bool sent_ = false;
    struct TlsState; // https only: the TLS settings and the session to resume
    std::unique_ptr<TlsState> tls_;
};

} // namespace Quarnctl
