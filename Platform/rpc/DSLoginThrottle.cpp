#include "DSLoginThrottle.h"

#include <algorithm>

namespace Datasnap {

std::optional<std::chrono::seconds> TDSLoginThrottle::Refusal(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it = entries_.find(address);
    if (it == entries_.end() || it->second.BlockedUntil <= now) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::seconds>(it->second.BlockedUntil - now);
    return std::max(left, std::chrono::seconds{1});
}

void TDSLoginThrottle::Failed(const std::string& address, std::string_view user, Clock::time_point now) {
    bool blocked = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = entries_.find(address);
        if (it == entries_.end()) {
            MakeRoomLocked(now);
            it = entries_.emplace(address, TEntry{now, now, 0, {}}).first;
        }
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
    if (!OnFailedLogin) return;
    try {
        OnFailedLogin(address, user, blocked);
    } catch (...) {
        // Reporting must not change the answer.
    }
}

void TDSLoginThrottle::Succeeded(const std::string& address) {
    std::lock_guard<std::mutex> guard(mutex_);
    entries_.erase(address);
}

std::size_t TDSLoginThrottle::Tracked() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return entries_.size();
}

void TDSLoginThrottle::MakeRoomLocked(Clock::time_point now) {
    if (entries_.size() < limits_.MaxAddresses) return;
    std::erase_if(entries_, [&](const auto& item) {
        return now - item.second.WindowStart >= limits_.Window && item.second.BlockedUntil <= now;
    });
    if (entries_.size() < limits_.MaxAddresses) return;
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.LastFailure < b.second.LastFailure;
    });
    entries_.erase(oldest);
}

TDSLoginThrottle& LoginThrottle() {
    static TDSLoginThrottle throttle;
    return throttle;
}

} // namespace Datasnap
