#include "DSLoginThrottle.h"

#include "Web.h"

#include <algorithm>

namespace Datasnap {

std::string ThrottleKey(const std::string& address) { return Web::AddressKey(address); }

std::optional<TDSLoginRefusal> TDSLoginThrottle::Refusal(const std::string& address, std::string_view user,
                                                         Clock::time_point now) {
    const std::string key = ThrottleKey(address);
    std::optional<TDSLoginRefusal> refusal;
    const auto left = [&](Clock::time_point until) {
        return std::max(std::chrono::ceil<std::chrono::seconds>(until - now), std::chrono::seconds{1});
    };
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto it = entries_.find(key);
        if (it != entries_.end() && it->second.BlockedUntil > now) {
            refusal = TDSLoginRefusal{left(it->second.BlockedUntil), false};
        } else if (it == entries_.end() && fullUntil_ > now && !TrustedLocked(key, now)) {
            refusal = TDSLoginRefusal{left(fullUntil_), false};
        } else if (!user.empty()) {
            const auto u = users_.find(std::string(user));
            if (u != users_.end() && u->second.LockedUntil > now && !TrustedLocked(key, now))
                refusal = TDSLoginRefusal{left(u->second.LockedUntil), true};
        }
        if (refusal) report = ReportDueLocked(key + " throttled", now); // apart from the failures
    }
    if (report && OnThrottled) {
        try {
            OnThrottled(address, user, refusal->Account);
        } catch (...) {
            // Reporting must not change the answer.
        }
    }
    return refusal;
}

void TDSLoginThrottle::Failed(const std::string& address, std::string_view user, Clock::time_point now) {
    const std::string key = ThrottleKey(address);
    bool blocked = false;
    bool locked = false;
    bool report = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() && MakeRoomLocked(now)) it = entries_.emplace(key, TEntry{now, now, 0, {}}).first;
        if (it != entries_.end()) {
            TEntry& entry = it->second;
            if (now - entry.WindowStart >= limits_.Window) {
                entry.WindowStart = now;
                entry.Failures = 0;
            }
            entry.LastFailure = now;
            if (++entry.Failures >= limits_.MaxFailures) {
                entry.BlockedUntil = now + limits_.CoolingOff;
                entry.Failures = 0;
                entry.WindowStart = now;
                blocked = true;
            }
        }
        if (TUser* u = user.empty() ? nullptr : UserLocked(user, now)) {
            if (now - u->WindowStart >= limits_.UserWindow) {
                u->WindowStart = now;
                u->Failures = 0;
            }
            if (++u->Failures >= limits_.MaxUserFailures && u->LockedUntil <= now) {
                u->LockedUntil = u->WindowStart + limits_.UserWindow;
                locked = true;
            }
        }
        report = ReportDueLocked(key, now) || blocked;
    }
    try {
        if (locked && OnAccountLocked) OnAccountLocked(user);
        if (report && OnFailedLogin) OnFailedLogin(address, user, blocked);
    } catch (...) {
        // Reporting must not change the answer.
    }
}

void TDSLoginThrottle::Succeeded(const std::string& address, Clock::time_point now) {
    const std::string key = ThrottleKey(address);
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.BlockedUntil <= now) entries_.erase(it);
    TrustLocked(key, now);
}

std::size_t TDSLoginThrottle::Tracked() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

bool TDSLoginThrottle::MakeRoomLocked(Clock::time_point now) {
    if (entries_.size() < limits_.MaxAddresses) return true;
    std::erase_if(entries_, [&](const auto& item) {
        return now - item.second.WindowStart >= limits_.Window && item.second.BlockedUntil <= now;
    });
    if (entries_.size() < limits_.MaxAddresses) return true;
    auto stalest = entries_.end();
    Clock::time_point firstUnblock = Clock::time_point::max();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.BlockedUntil > now) {
            firstUnblock = std::min(firstUnblock, it->second.BlockedUntil);
        } else if (stalest == entries_.end() || it->second.LastFailure < stalest->second.LastFailure) {
            stalest = it;
        }
    }
    if (stalest != entries_.end()) {
        entries_.erase(stalest);
        return true;
    }
    fullUntil_ = firstUnblock; // every tracked address is blocked
    return false;
}

TDSLoginThrottle::TUser* TDSLoginThrottle::UserLocked(std::string_view user, Clock::time_point now) {
    const std::string name(user);
    if (const auto it = users_.find(name); it != users_.end()) return &it->second;
    if (users_.size() >= limits_.MaxUsers) {
        auto stalest = users_.end();
        for (auto it = users_.begin(); it != users_.end(); ++it) {
            if (it->second.LockedUntil > now) continue;
            if (stalest == users_.end() || it->second.WindowStart < stalest->second.WindowStart) stalest = it;
        }
        if (stalest == users_.end()) return nullptr;
        users_.erase(stalest);
    }
    return &users_.emplace(name, TUser{now, 0, {}}).first->second;
}

void TDSLoginThrottle::TrustLocked(const std::string& key, Clock::time_point now) {
    if (trusted_.size() >= limits_.MaxTrusted && trusted_.find(key) == trusted_.end()) {
        const auto oldest = std::min_element(trusted_.begin(), trusted_.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        trusted_.erase(oldest);
    }
    trusted_[key] = now;
}

bool TDSLoginThrottle::TrustedLocked(const std::string& key, Clock::time_point now) const {
    const auto it = trusted_.find(key);
    return it != trusted_.end() && now - it->second < limits_.TrustedFor;
}

bool TDSLoginThrottle::ReportDueLocked(const std::string& key, Clock::time_point now) {
    auto it = reported_.find(key);
    if (it != reported_.end()) {
        if (now - it->second < limits_.ReportEvery) return false;
        it->second = now;
        return true;
    }
    if (reported_.size() >= limits_.MaxAddresses)
        std::erase_if(reported_, [&](const auto& item) { return now - item.second >= limits_.ReportEvery; });
    if (reported_.size() >= limits_.MaxAddresses) return false; // as many reported within the minute
    reported_.emplace(key, now);
    return true;
}

TDSLoginThrottle& LoginThrottle() {
    static TDSLoginThrottle throttle;
    return throttle;
}

} // namespace Datasnap
