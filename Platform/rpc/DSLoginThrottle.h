// DSLoginThrottle: the brake on password guessing. After repeated failed logins from one
// client address, that address is refused without a password check for a cooling-off time.
//
// Contract
// - A failure counts when a login with credentials (a user name or a password) is refused.
//   MaxFailures failures from one address within Window block the address for CoolingOff;
//   a successful login forgets the address's failures. Logins without credentials (the
//   challenge a client asks for first), calls with a session, and every other address are
//   never affected.
// - While an address is blocked, Refusal gives the whole seconds left (at least 1), which the
//   dispatcher sends as "Retry-After" with status 429; the credentials are not checked.
// - Memory is bounded: at most MaxAddresses addresses are tracked; when full, entries whose
//   window and block are over are dropped, then the entry that failed longest ago.
// - OnFailedLogin (set once at start-up, before any request) is told of every counted failure:
//   the address, the user name as sent (never the password), and whether the address has just
//   been blocked. Its failures are dropped.
// - Any thread: guarded by one lock, held briefly (no I/O, no callback under it).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Datasnap {

struct TDSLoginLimits {
    std::size_t MaxFailures = 10;
    std::chrono::seconds Window{60};
    std::chrono::seconds CoolingOff{60};
    std::size_t MaxAddresses = 10000;
};

class TDSLoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using TLimits = TDSLoginLimits;

    explicit TDSLoginThrottle(TLimits limits = {}) : limits_(limits) {}

    // The seconds an address still has to wait, or nullopt when it may log in.
    std::optional<std::chrono::seconds> Refusal(const std::string& address, Clock::time_point now = Clock::now());
    void Failed(const std::string& address, std::string_view user, Clock::time_point now = Clock::now());
    void Succeeded(const std::string& address);

    std::size_t Tracked() const;

    std::function<void(const std::string& address, std::string_view user, bool blocked)> OnFailedLogin;

private:
    struct TEntry {
        Clock::time_point WindowStart;
        Clock::time_point LastFailure;
        std::size_t Failures = 0;
        Clock::time_point BlockedUntil{};
    };
    void MakeRoomLocked(Clock::time_point now);

    TLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, TEntry> entries_;
};

// The process-wide throttle of the DataSnap logins (REST and tunnel).
TDSLoginThrottle& LoginThrottle();

} // namespace Datasnap
