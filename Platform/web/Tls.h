// Tls: the HTTP server's TLS, over OpenSSL's libssl. A server context made from a certificate
// file and a private key file, and the TLS session of one connection. Used by HttpConnection.cpp
// (sessions) and by the service host (loading, reloading); nothing else sees libssl.
//
// Contract
// - TServerContext::Load reads and checks the pair and builds the server's TLS settings:
//   TLS 1.2 and 1.3 only, the common "intermediate" server cipher list (forward-secret AEAD
//   suites only), ALPN "http/1.1" only (a client offering other protocols only is refused),
//   session resumption by a session cache and by tickets whose keys are made in memory and
//   rotated (a key issues tickets for kTicketKeyLifetime, and is accepted for as long again).
//   Checks, each failing with ETlsError naming the file and what to do: a file missing or
//   unreadable; a certificate or key that does not parse; a key that does not match the
//   certificate; an expired (or not yet valid) certificate; on Linux a key file readable by
//   group or others. A certificate that expires within 30 days loads with a warning (Warnings()).
// - Reload builds a new pair the same way; on success new connections use it, connections
//   already running keep theirs; on failure it throws ETlsError and the old pair stays.
//   The ticket keys survive a reload, so resumed sessions do too.
// - Any thread: Current(), Reload() and Warnings() are guarded by the context's lock.
// - TSession: one connection's TLS, used only by that connection's thread. Its socket stays
//   owned by the caller; the session never closes it. Every call is non-blocking and reports
//   what it waits for: the caller waits on the socket (against its deadline) and calls again.
//   Output gathers in the session (up to a few hundred KiB) and is sent before the handshake
//   waits for the peer, once enough has gathered, and by Flush and Shutdown. A caller that
//   writes and then waits for the peer's answer (100 Continue) calls Flush until Done first;
//   after its last Write it calls Shutdown, then Flush until Done.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "HttpSocket.h"

struct ssl_ctx_st;
struct ssl_st;

namespace Web::Tls {

class ETlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TTlsFiles {
    std::string CertificateFile; // PEM: the certificate, then its chain
    std::string PrivateKeyFile;  // PEM
};

inline constexpr std::chrono::hours kTicketKeyLifetime{12};
inline constexpr std::chrono::hours kExpiryWarning{24 * 30};

class TTicketKeys;

class TServerContext {
public:
    // Loads and checks the pair (see the contract); throws ETlsError.
    static std::shared_ptr<TServerContext> Load(const TTlsFiles& files);
    ~TServerContext();
    TServerContext(const TServerContext&) = delete;
    TServerContext& operator=(const TServerContext&) = delete;

    // Loads the files again; throws ETlsError and keeps the pair in use when that fails.
    void Reload();
    // Warnings of the last successful load (a certificate expiring soon); may be empty.
    std::vector<std::string> Warnings() const;
    // When the certificate in use expires (the epoch when the system could not tell). Any thread.
    std::chrono::system_clock::time_point NotAfter() const;
    const TTlsFiles& Files() const { return files_; }

    // The settings for a new connection; kept alive by the session made from them.
    std::shared_ptr<ssl_ctx_st> Current() const;

private:
    TServerContext(TTlsFiles files, std::shared_ptr<TTicketKeys> keys);
    TTlsFiles files_;
    std::shared_ptr<TTicketKeys> keys_;
    mutable std::mutex mutex_;
    std::shared_ptr<ssl_ctx_st> current_;
    std::vector<std::string> warnings_;
    std::chrono::system_clock::time_point notAfter_{};
};

// What a session call needs before it can go on.
enum class TProgress {
    Done,      // finished (Read/Write: bytes moved)
    WantRead,  // wait until the socket is readable, then call again
    WantWrite, // wait until the socket is writable, then call again
    Closed,    // the peer ended the TLS stream (close_notify) or the connection
    Failed,    // a protocol error or a socket error; the session is unusable
};

class TSession {
public:
    TSession(std::shared_ptr<ssl_ctx_st> context, Socket::TSocket socket);
    ~TSession();
    TSession(const TSession&) = delete;
    TSession& operator=(const TSession&) = delete;

    TProgress Handshake();
    TProgress Read(void* data, std::size_t size, std::size_t& got);
    TProgress Write(const void* data, std::size_t size, std::size_t& written);
    // Sends what has gathered: Done when all is sent, WantWrite, or Failed.
    TProgress Flush();
    // Adds close_notify and sends what has gathered as far as it can without waiting (Flush
    // sends the rest); never throws.
    void Shutdown() noexcept;
    // Whether the handshake resumed an earlier session (tests, benchmarks).
    bool Resumed() const;

    struct TOutput; // Tls.cpp: the output gathered for the socket

private:
    TProgress Result(int rc);
    std::shared_ptr<ssl_ctx_st> context_;
    std::unique_ptr<TOutput> output_;
    ssl_st* ssl_ = nullptr;
};

// Why the private key file may not be used as it is, or "" (TlsKeyFile_posix.cpp: readable
// by group or others; TlsKeyFile_windows.cpp: no check).
std::string KeyFileProblem(const std::string& path);

} // namespace Web::Tls
