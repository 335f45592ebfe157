// DSSession: the process-wide DataSnap session store.
//
// Contract
// - One TDSSessionManager per process, created on first use by GetInstance(); Instance() is
//   null until then (the service host only terminates sessions when the store exists).
// - Every operation of the manager is thread-safe (one lock over the session table).
// - Session identifiers are 128 bits from OpenSSL's RAND_bytes, written as a decimal number;
//   CreateSession throws EDSServerError (500) when the random source fails.
// - A session expires after its timeout without a request; FindSession restarts the timeout.
//   Expired sessions are dropped on lookup and swept as new sessions are created.
// - A session found stays usable by the request holding it even if it is closed meanwhile;
//   its cache and tunnel buffers are guarded by its own Lock, held by one request at a time.
#pragma once

#include "DSServer.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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
    TDSSession(std::string id, std::string userName, std::chrono::milliseconds timeout)
        : id_(std::move(id)), userName_(std::move(userName)), timeout_(timeout) {}

    const std::string& Id() const { return id_; }
    const std::string& UserName() const { return userName_; }
    std::chrono::milliseconds Timeout() const { return timeout_; }

    std::mutex Lock;
    TDSSessionCache Cache;   // guarded by Lock
    TDSTunnelBuffers Tunnel; // guarded by Lock

private:
    friend class TDSSessionManager;
    const std::string id_;
    const std::string userName_;
    const std::chrono::milliseconds timeout_;
    std::chrono::steady_clock::time_point expires_; // guarded by the manager's lock
};

class TDSSessionManager {
public:
    static TDSSessionManager* Instance() noexcept;
    static TDSSessionManager& GetInstance();

    std::shared_ptr<TDSSession> CreateSession(std::string userName, std::chrono::milliseconds timeout);
    // The open session with that identifier, its timeout restarted; null when unknown or expired.
    std::shared_ptr<TDSSession> FindSession(std::string_view id);
    // Ends the session; false when it was not open.
    bool CloseSession(std::string_view id);
    void TerminateAllSessions();
    std::size_t SessionCount();

private:
    TDSSessionManager() = default;
    void SweepLocked(std::chrono::steady_clock::time_point now);

    std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<TDSSession>> sessions_;
    std::chrono::steady_clock::time_point lastSweep_{};
};

// 128 random bits as a decimal number; throws EDSServerError when RAND_bytes fails.
std::string NewSessionId();

} // namespace Datasnap
