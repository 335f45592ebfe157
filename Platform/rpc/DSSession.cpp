// The process-wide session store and session identifiers.
#include "DSSession.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace Datasnap {

namespace {

std::atomic<TDSSessionManager*> g_instance{nullptr};

constexpr auto kSweepInterval = std::chrono::seconds(1);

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

void TDSSessionManager::SweepLocked(std::chrono::steady_clock::time_point now) {
    if (now - lastSweep_ < kSweepInterval) return;
    lastSweep_ = now;
    std::erase_if(sessions_, [now](const auto& entry) { return entry.second->expires_ <= now; });
}

std::shared_ptr<TDSSession> TDSSessionManager::CreateSession(std::string userName, std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    SweepLocked(now);
    std::string id;
    do {
        id = NewSessionId();
    } while (sessions_.count(id) != 0);
    auto session = std::make_shared<TDSSession>(id, std::move(userName), timeout);
    session->expires_ = now + timeout;
    sessions_.emplace(std::move(id), session);
    return session;
}

std::shared_ptr<TDSSession> TDSSessionManager::FindSession(std::string_view id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return nullptr;
    if (it->second->expires_ <= now) {
        sessions_.erase(it);
        return nullptr;
    }
    it->second->expires_ = now + it->second->Timeout();
    return it->second;
}

bool TDSSessionManager::CloseSession(std::string_view id) {
    std::lock_guard guard(lock_);
    return sessions_.erase(std::string(id)) != 0;
}

void TDSSessionManager::TerminateAllSessions() {
    std::unordered_map<std::string, std::shared_ptr<TDSSession>> ended;
    {
        std::lock_guard guard(lock_);
        ended.swap(sessions_);
    }
    // Sessions are freed outside the lock.
}

std::size_t TDSSessionManager::SessionCount() {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

} // namespace Datasnap
