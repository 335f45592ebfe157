// DSLoginThrottle: the brake on password guessing, per client address and per account.
//
// Contract
// - Addresses: IPv4 addresses count one by one, IPv6 addresses by their /64 (one machine
//   commonly holds a whole /64); an address that is not an IP address counts as written.
// - A failure counts when a login with credentials (a user name or a password) is refused.
//   MaxFailures failures from one address within Window block the address for CoolingOff;
//   a successful login forgets the address's failures and trusts the address for TrustedFor.
// - Accounts: MaxUserFailures failures for one user name within UserWindow, from whatever
//   addresses, lock that user name until the window ends, for every address that is not
//   trusted (no successful login within TrustedFor): so guessing spread over many addresses is
//   stopped, while the account's owner, logging in from where they did before, is not locked
//   out.
// - While a login is refused, Refusal gives the whole seconds left (at least 1), which the
//   dispatcher sends as "Retry-After" with status 429; the credentials are not checked.
//   Logins without credentials (the challenge a client asks for first) and calls with a
//   session are never affected.
// - Memory is bounded: at most MaxAddresses addresses, MaxUsers user names and MaxTrusted
//   trusted addresses are tracked. When the addresses are full, entries whose window and
//   block are over go first, then the unblocked entry that failed longest ago; a blocked entry
//   is never dropped to make room: while every tracked address is blocked, an address not
//   tracked and not trusted is refused too (until the first block ends). Full user names drop the unlocked one
//   that failed longest ago (a new name finds no room while all are locked: it is not
//   counted); full trusted addresses drop the one trusted longest ago.
// - Reports (set once at start-up, before any request; their failures are dropped): each is
//   made at most once per address and ReportEvery (failures and refused attempts each), so a flood of attempts cannot push older
//   lines out of the logs. OnFailedLogin: a counted failure, the address, the user name as
//   sent (never the password), and whether the address has just been blocked (always
//   reported). OnThrottled: a refused attempt, the address, the user name and whether the
//   account (rather than the address) is locked. OnAccountLocked: a user name has just been
//   locked (always reported).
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
    std::size_t MaxUserFailures = 100;
    std::chrono::seconds UserWindow{3600};
    std::chrono::seconds TrustedFor{30 * 24 * 3600};
    std::size_t MaxUsers = 10000;
    std::size_t MaxTrusted = 10000;
    std::chrono::seconds ReportEvery{60};
};

// Why a login is refused and for how long.
struct TDSLoginRefusal {
    std::chrono::seconds Wait;
    bool Account = false; // the account is locked (else the address is blocked)
    bool operator==(const TDSLoginRefusal&) const = default;
};

// The key an address counts under (Web::AddressKey): IPv4 as it is, IPv6 as its /64.
std::string ThrottleKey(const std::string& address);

class TDSLoginThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using TLimits = TDSLoginLimits;

    explicit TDSLoginThrottle(TLimits limits = {}) : limits_(limits) {}

    // Why and how long a login by user (may be empty) from that address is refused, or nullopt
    // when it may be checked.
    std::optional<TDSLoginRefusal> Refusal(const std::string& address, std::string_view user,
                                           Clock::time_point now = Clock::now());
    void Failed(const std::string& address, std::string_view user, Clock::time_point now = Clock::now());
    void Succeeded(const std::string& address, Clock::time_point now = Clock::now());

    std::size_t Tracked() const;
    const TLimits& Limits() const { return limits_; }

    std::function<void(const std::string& address, std::string_view user, bool blocked)> OnFailedLogin;
    std::function<void(const std::string& address, std::string_view user, bool account)> OnThrottled;
    std::function<void(std::string_view user)> OnAccountLocked;

private:
    struct TEntry {
        Clock::time_point WindowStart;
        Clock::time_point LastFailure;
        std::size_t Failures = 0;
        Clock::time_point BlockedUntil{};
    };
    struct TUser {
        Clock::time_point WindowStart;
        std::size_t Failures = 0;
        Clock::time_point LockedUntil{};
    };
    bool MakeRoomLocked(Clock::time_point now);
    TUser* UserLocked(std::string_view user, Clock::time_point now);
    void TrustLocked(const std::string& key, Clock::time_point now);
    bool TrustedLocked(const std::string& key, Clock::time_point now) const;
    bool ReportDueLocked(const std::string& key, Clock::time_point now);

    TLimits limits_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, TEntry> entries_;
    std::unordered_map<std::string, TUser> users_;
    std::unordered_map<std::string, Clock::time_point> trusted_;  // key -> last successful login
    std::unordered_map<std::string, Clock::time_point> reported_; // key -> last report
    // While every tracked address is blocked and the table is full: the end of the first block.
    Clock::time_point fullUntil_{};
};

// The process-wide throttle of the DataSnap logins (REST and tunnel).
TDSLoginThrottle& LoginThrottle();

} // namespace Datasnap
