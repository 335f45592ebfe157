// DSSession: the process-wide DataSnap session store.
//
// Contract
// - One TDSSessionManager per process, created on first use by GetInstance(); Instance() is
//   null until then (the service host only terminates sessions when the store exists).
// - Every operation of the manager is thread-safe (one lock over the session table).
// - Session identifiers are 128 bits from OpenSSL's RAND_bytes, written as a decimal number;
//   CreateSession throws EDSServerError (500) when the random source fails.
// - A session expires after its timeout without a request; FindSession restarts the timeout.
//   Whatever its use, it also ends Lifetime after it was opened (DefaultLifetime unless set).
// - A session opened over HTTPS is found only by requests over HTTPS: over plain HTTP it
//   answers as an unknown one, so its identifier, once seen in clear, opens nothing.
//   Sessions are kept in order of expiry, and every operation first drops the ones that have
//   expired: the cost is that of what expires, not of what exists.
// - The store is bounded: when a new session would exceed Capacity (DefaultCapacity unless
//   set; 65,536 sessions of about 450 bytes each, some 30 MB), the least recently used
//   session is dropped and from then on answers like an
//   expired one. Callers that send credentials on every call and never present their
//   session (most scripts) so cost bounded memory.
// - Time comes from the store's clock (steady_clock unless one is given), so tests can move
//   it instead of waiting.
// - A session found stays usable by the request holding it even if it is closed meanwhile;
//   its cache and tunnel buffers are guarded by its own Lock, held by one request at a time.
#pragma once

#include "DSServer.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Datasnap {

// Results kept for a caller that asked for the cache: cacheId -> cmdIndex -> paramIndex.
struct TDSCacheCommand {
    std::map<int, TDSResult> Parameters;
};
struct TDSCacheItem {
    std::map<int, TDSCacheCommand> Commands;
};
struct TDSSessionCache {
    std::map<int, TDSCacheItem> Items;
    int NextCacheId = 0;
};

// The byte streams of a tunnel session: bytes written by the client and not yet framed, and
// reply bytes not yet read.
struct TDSTunnelBuffers {
    std::string In;
    std::string Out;
};

class TDSSession {
public:
    TDSSession(std::string id, std::string userName, std::chrono::milliseconds timeout,
               std::vector<std::string> roles = {}, std::string account = {})
        : id_(std::move(id)), userName_(std::move(userName)), timeout_(timeout), roles_(std::move(roles)),
          account_(std::move(account)) {}

    const std::string& Id() const { return id_; }
    const std::string& UserName() const { return userName_; }
    // The roles the login was given, and the account it belongs to (empty: none of the
    // service's accounts): both fixed for the session's life.
    const std::vector<std::string>& Roles() const { return roles_; }
    const std::string& Account() const { return account_; }
    std::chrono::milliseconds Timeout() const { return timeout_; }
    // Opened over HTTPS (set by CreateSession).
    bool Secure() const { return secure_; }

    std::mutex Lock;
    TDSSessionCache Cache;   // guarded by Lock
    TDSTunnelBuffers Tunnel; // guarded by Lock

private:
    friend class TDSSessionManager;
    const std::string id_;
    const std::string userName_;
    const std::chrono::milliseconds timeout_;
    const std::vector<std::string> roles_;
    const std::string account_;
    // Set by CreateSession before the session is published, then only read.
    bool secure_ = false;
    std::chrono::steady_clock::time_point opened_{};
    // Guarded by the manager's lock: the last request and the place in the use order.
    std::chrono::steady_clock::time_point lastUse_{};
    TDSSession* older_ = nullptr;
    TDSSession* newer_ = nullptr;
};

class TDSSessionManager {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t DefaultCapacity = 65536;
    static constexpr std::chrono::hours DefaultLifetime{12};

    static TDSSessionManager* Instance() noexcept;
    static TDSSessionManager& GetInstance();

    // A store of its own (the process-wide one is GetInstance()); a null clock is steady_clock.
    explicit TDSSessionManager(std::size_t capacity = DefaultCapacity, TClock clock = {});
    ~TDSSessionManager();
    TDSSessionManager(const TDSSessionManager&) = delete;
    TDSSessionManager& operator=(const TDSSessionManager&) = delete;

    // secure: the session is opened over HTTPS. roles and account: what the login was given.
    std::shared_ptr<TDSSession> CreateSession(std::string userName, std::chrono::milliseconds timeout,
                                              bool secure = false, std::vector<std::string> roles = {},
                                              std::string account = {});
    // The open session with that identifier, its timeout restarted; null when unknown, expired,
    // past its lifetime, dropped for room, or opened over HTTPS while secure (the request's
    // transport) is false.
    std::shared_ptr<TDSSession> FindSession(std::string_view id, bool secure = false);
    // Ends the session; false when it was not open.
    bool CloseSession(std::string_view id);
    void TerminateAllSessions();
    // Ends every open session for which which() holds (called under the store's lock: it must
    // not call the store); returns how many.
    std::size_t CloseSessions(const std::function<bool(const TDSSession&)>& which);
    std::size_t SessionCount();

    // At least 1; sessions beyond a lowered capacity are dropped, least recently used first.
    void SetCapacity(std::size_t capacity);
    std::size_t Capacity();
    void SetClock(TClock clock); // null: steady_clock
    // How long a session lives at most, however often it is used (at least 1 ms).
    void SetLifetime(std::chrono::milliseconds lifetime);

private:
    using TTime = std::chrono::steady_clock::time_point;
    // Sessions of one timeout in order of use, oldest first. Within one timeout the order of
    // use is the order of expiry, so expiring takes from the old end and stops at the first
    // session still alive.
    struct TUseList {
        TDSSession* Oldest = nullptr;
        TDSSession* Newest = nullptr;
    };

    TTime Now() const;
    void ExpireLocked(TTime now);
    void DropLocked(TDSSession& session);
    void LinkLocked(TDSSession& session);
    void UnlinkLocked(TDSSession& session);
    void DropLeastRecentlyUsedLocked();

    std::mutex lock_;
    TClock clock_;                                         // guarded by lock_
    std::size_t capacity_;                                 // guarded by lock_
    std::chrono::milliseconds lifetime_ = DefaultLifetime; // guarded by lock_
    // Keys view the sessions' own identifiers. Guarded by lock_.
    std::unordered_map<std::string_view, std::shared_ptr<TDSSession>> sessions_;
    std::map<std::chrono::milliseconds, TUseList> useLists_; // guarded by lock_
};

// 128 random bits as a decimal number; throws EDSServerError when RAND_bytes fails.
std::string NewSessionId();

} // namespace Datasnap
