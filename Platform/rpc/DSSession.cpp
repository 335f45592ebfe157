// The process-wide session store and session identifiers.
#include "DSSession.h"

#include <openssl/rand.h>

#include "Metrics.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace Datasnap {

namespace {

std::atomic<TDSSessionManager*> g_instance{nullptr};
Metrics::TCounter DroppedSessions("quarnhub_sessions_dropped_total",
                                  "Sessions dropped, least recently used first, to stay within the session cap.");

} // namespace

std::string NewSessionId() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw EDSServerError(500, "No random bytes for a session identifier");
    // Long division of the 128-bit big-endian number by 10, one digit per round.
    std::string digits;
    bool zero = false;
    while (!zero) {
        unsigned remainder = 0;
        zero = true;
        for (unsigned char& b : bytes) {
            unsigned cur = remainder * 256 + b;
            b = static_cast<unsigned char>(cur / 10);
            remainder = cur % 10;
            if (b != 0) zero = false;
        }
        digits.push_back(static_cast<char>('0' + remainder));
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

TDSSessionManager* TDSSessionManager::Instance() noexcept { return g_instance.load(std::memory_order_acquire); }

TDSSessionManager& TDSSessionManager::GetInstance() {
    static TDSSessionManager manager;
    g_instance.store(&manager, std::memory_order_release);
    return manager;
}

TDSSessionManager::TDSSessionManager(std::size_t capacity, TClock clock)
    : clock_(std::move(clock)), capacity_(std::max<std::size_t>(capacity, 1)) {}

TDSSessionManager::~TDSSessionManager() { TerminateAllSessions(); }

TDSSessionManager::TTime TDSSessionManager::Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

void TDSSessionManager::LinkLocked(TDSSession& session) {
    TUseList& list = useLists_[session.timeout_];
    session.older_ = list.Newest;
    session.newer_ = nullptr;
    if (list.Newest)
        list.Newest->newer_ = &session;
    else
        list.Oldest = &session;
    list.Newest = &session;
}

void TDSSessionManager::UnlinkLocked(TDSSession& session) {
    auto it = useLists_.find(session.timeout_);
    if (it == useLists_.end()) return;
    TUseList& list = it->second;
    if (session.older_)
        session.older_->newer_ = session.newer_;
    else
        list.Oldest = session.newer_;
    if (session.newer_)
        session.newer_->older_ = session.older_;
    else
        list.Newest = session.older_;
    session.older_ = session.newer_ = nullptr;
    if (!list.Oldest) useLists_.erase(it);
}

void TDSSessionManager::DropLocked(TDSSession& session) {
    UnlinkLocked(session);
    // The request that may still hold the session keeps it alive; the store forgets it.
    auto it = sessions_.find(std::string_view(session.id_));
    if (it != sessions_.end()) sessions_.erase(it);
}

void TDSSessionManager::ExpireLocked(TTime now) {
    for (auto it = useLists_.begin(); it != useLists_.end();) {
        const std::chrono::milliseconds timeout = it->first;
        auto next = std::next(it);
        // Dropping the last session of a list erases the list: look at it through the map.
        for (;;) {
            auto list = useLists_.find(timeout);
            if (list == useLists_.end()) break;
            TDSSession* oldest = list->second.Oldest;
            if (oldest->lastUse_ + timeout > now) break;
            DropLocked(*oldest);
        }
        it = next;
    }
}

void TDSSessionManager::DropLeastRecentlyUsedLocked() {
    TDSSession* oldest = nullptr;
    for (const auto& [timeout, list] : useLists_)
        if (!oldest || list.Oldest->lastUse_ < oldest->lastUse_) oldest = list.Oldest;
    if (oldest) DroppedSessions.Inc();
    if (oldest) DropLocked(*oldest);
}

std::shared_ptr<TDSSession> TDSSessionManager::CreateSession(std::string userName, std::chrono::milliseconds timeout,
                                                             bool secure, std::vector<std::string> roles,
                                                             std::string account) {
    std::lock_guard guard(lock_);
    const TTime now = Now();
    ExpireLocked(now);
    std::shared_ptr<TDSSession> session;
    do {
        session = std::make_shared<TDSSession>(NewSessionId(), userName, timeout, roles, account);
    } while (sessions_.count(session->Id()) != 0);
    while (sessions_.size() >= capacity_) DropLeastRecentlyUsedLocked();
    session->secure_ = secure;
    session->opened_ = now;
    session->lastUse_ = now;
    LinkLocked(*session);
    sessions_.emplace(std::string_view(session->id_), session);
    return session;
}

std::shared_ptr<TDSSession> TDSSessionManager::FindSession(std::string_view id, bool secure) {
    std::lock_guard guard(lock_);
    const TTime now = Now();
    ExpireLocked(now);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    TDSSession& session = *it->second;
    if (session.secure_ && !secure) return nullptr;
    if (now - session.opened_ >= lifetime_) {
        DropLocked(session);
        return nullptr;
    }
    UnlinkLocked(session);
    session.lastUse_ = now;
    LinkLocked(session);
    return it->second;
}

bool TDSSessionManager::CloseSession(std::string_view id) {
    std::shared_ptr<TDSSession> ended; // freed outside the lock
    std::lock_guard guard(lock_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    ended = it->second;
    DropLocked(*ended);
    return true;
}

std::size_t TDSSessionManager::CloseSessions(const std::function<bool(const TDSSession&)>& which) {
    std::vector<std::shared_ptr<TDSSession>> ended; // freed outside the lock
    std::lock_guard guard(lock_);
    for (const auto& [id, session] : sessions_)
        if (which(*session)) ended.push_back(session);
    for (const auto& session : ended) DropLocked(*session);
    return ended.size();
}

void TDSSessionManager::TerminateAllSessions() {
    std::unordered_map<std::string_view, std::shared_ptr<TDSSession>> ended;
    {
        std::lock_guard guard(lock_);
        for (auto& [id, session] : sessions_) session->older_ = session->newer_ = nullptr;
        useLists_.clear();
        ended.swap(sessions_);
    }
    // Sessions are freed outside the lock.
}

std::size_t TDSSessionManager::SessionCount() {
    std::lock_guard guard(lock_);
    ExpireLocked(Now());
    return sessions_.size();
}

void TDSSessionManager::SetCapacity(std::size_t capacity) {
    std::lock_guard guard(lock_);
    capacity_ = std::max<std::size_t>(capacity, 1);
    while (sessions_.size() > capacity_) DropLeastRecentlyUsedLocked();
}

std::size_t TDSSessionManager::Capacity() {
    std::lock_guard guard(lock_);
    return capacity_;
}

void TDSSessionManager::SetLifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard guard(lock_);
    lifetime_ = std::max(lifetime, std::chrono::milliseconds{1});
}

void TDSSessionManager::SetClock(TClock clock) {
    std::lock_guard guard(lock_);
    clock_ = std::move(clock);
}

} // namespace Datasnap
