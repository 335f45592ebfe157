// The login throttle on its own, with a clock the test moves.
#include "DSLoginThrottle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Datasnap::TDSLoginRefusal;
using Datasnap::TDSLoginThrottle;
using namespace std::chrono_literals;

const TDSLoginThrottle::Clock::time_point t0{std::chrono::hours(1000)};

std::optional<std::chrono::seconds> Wait(TDSLoginThrottle& throttle, const std::string& address,
                                         TDSLoginThrottle::Clock::time_point now, std::string_view user = "admin") {
    const auto refusal = throttle.Refusal(address, user, now);
    if (!refusal) return std::nullopt;
    return refusal->Wait;
}

TEST(DSLoginThrottleTest, TenFailuresWithinAMinuteBlockTheAddressForTheCoolingOff) {
    TDSLoginThrottle throttle;
    std::vector<bool> reported;
    throttle.OnFailedLogin = [&](const std::string& address, std::string_view user, bool blocked) {
        EXPECT_EQ(address, "192.0.2.1");
        EXPECT_EQ(user, "admin");
        reported.push_back(blocked);
    };
    for (int i = 0; i < 9; ++i) throttle.Failed("192.0.2.1", "admin", t0 + i * 5s);
    EXPECT_FALSE(Wait(throttle, "192.0.2.1", t0 + 45s));
    throttle.Failed("192.0.2.1", "admin", t0 + 50s);
    EXPECT_EQ(Wait(throttle, "192.0.2.1", t0 + 50s), 60s);
    EXPECT_EQ(Wait(throttle, "192.0.2.1", t0 + 109s + 500ms), 1s) << "rounded up, never 0";
    EXPECT_FALSE(Wait(throttle, "192.0.2.1", t0 + 110s));
    EXPECT_FALSE(Wait(throttle, "192.0.2.2", t0 + 50s)) << "another address";
    // Reported once a minute per address, and the block whatever the time.
    EXPECT_EQ(reported, (std::vector<bool>{false, true}));
}

TEST(DSLoginThrottleTest, SlowFailuresAndASuccessDoNotAddUp) {
    TDSLoginThrottle throttle;
    for (int i = 0; i < 30; ++i) throttle.Failed("a", "u", t0 + i * 7s); // 9 per minute at most
    EXPECT_FALSE(Wait(throttle, "a", t0 + 210s, "u"));
    for (int i = 0; i < 9; ++i) throttle.Failed("b", "u", t0);
    throttle.Succeeded("b", t0);
    throttle.Failed("b", "u", t0 + 1s);
    EXPECT_FALSE(Wait(throttle, "b", t0 + 1s, "u"));
}

TEST(DSLoginThrottleTest, IPv6CountsPerSlash64AndIPv4OneByOne) {
    EXPECT_EQ(Datasnap::ThrottleKey("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(Datasnap::ThrottleKey("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(Datasnap::ThrottleKey("192.0.2.7"), "192.0.2.7");
    TDSLoginThrottle throttle;
    for (int i = 0; i < 10; ++i) throttle.Failed("2001:db8:1:2::" + std::to_string(i + 1), "admin", t0);
    EXPECT_EQ(Wait(throttle, "2001:db8:1:2:ffff::1", t0), 60s) << "the same /64";
    EXPECT_FALSE(Wait(throttle, "2001:db8:1:3::1", t0)) << "the next /64";
    for (int i = 0; i < 9; ++i) throttle.Failed("192.0.2." + std::to_string(i + 1), "other", t0);
    EXPECT_FALSE(Wait(throttle, "192.0.2.1", t0, "other"));
}

// Guessing spread over many addresses: 100 failures an hour for one user name lock it, for
// addresses without a successful login within 30 days only.
TEST(DSLoginThrottleTest, FailuresForOneUserAcrossAddressesLockItForUntrustedAddresses) {
    TDSLoginThrottle throttle;
    std::vector<std::string> locked;
    throttle.OnAccountLocked = [&](std::string_view user) { locked.emplace_back(user); };
    throttle.Succeeded("198.51.100.1", t0 - 29 * 24h);  // the owner, four weeks ago
    throttle.Succeeded("198.51.100.2", t0 - 31 * 24h);  // too long ago
    for (int i = 0; i < 99; ++i) throttle.Failed("10.0." + std::to_string(i / 9) + "." + std::to_string(i), "admin",
                                                 t0 + i * 30s);
    EXPECT_FALSE(Wait(throttle, "10.9.9.9", t0 + 50min));
    throttle.Failed("10.1.1.1", "admin", t0 + 50min);
    EXPECT_EQ(locked, std::vector<std::string>{"admin"});
    const auto refusal = throttle.Refusal("10.9.9.9", "admin", t0 + 50min);
    EXPECT_EQ(refusal, (TDSLoginRefusal{600s, true})) << "until the hour since the first failure is over";
    EXPECT_FALSE(throttle.Refusal("198.51.100.1", "admin", t0 + 50min)) << "the owner keeps trying";
    EXPECT_TRUE(throttle.Refusal("198.51.100.2", "admin", t0 + 50min));
    EXPECT_FALSE(throttle.Refusal("10.9.9.9", "someone", t0 + 50min)) << "another user name";
    EXPECT_FALSE(throttle.Refusal("10.9.9.9", "admin", t0 + 1h));
}

TEST(DSLoginThrottleTest, MemoryIsBoundedAndTheStalestUnblockedGoFirst) {
    Datasnap::TDSLoginLimits limits;
    limits.MaxAddresses = 3;
    limits.MaxFailures = 2;
    TDSLoginThrottle throttle(limits);
    throttle.Failed("old", "u", t0);
    throttle.Failed("blocked", "u", t0 + 1s);
    throttle.Failed("blocked", "u", t0 + 2s);
    throttle.Failed("recent", "u", t0 + 3s);
    for (int i = 0; i < 100; ++i) throttle.Failed("flood" + std::to_string(i), "u", t0 + 4s);
    EXPECT_LE(throttle.Tracked(), 3u);
    EXPECT_TRUE(Wait(throttle, "blocked", t0 + 5s, "u")) << "a blocked address is never evicted";
    // Over an hour later everything has run out: a newcomer finds room without evicting.
    throttle.Failed("late", "u", t0 + 2h);
    EXPECT_EQ(throttle.Tracked(), 1u);
}

TEST(DSLoginThrottleTest, WhenEveryTrackedAddressIsBlockedANewFailingAddressIsRefusedToo) {
    Datasnap::TDSLoginLimits limits;
    limits.MaxAddresses = 3;
    limits.MaxFailures = 1;
    TDSLoginThrottle throttle(limits);
    throttle.Succeeded("owner", t0);
    for (const char* address : {"a", "b", "c"}) throttle.Failed(address, "u", t0 + 1s);
    throttle.Failed("d", "u", t0 + 2s);
    EXPECT_EQ(throttle.Tracked(), 3u);
    for (const char* address : {"a", "b", "c", "d", "e"}) EXPECT_TRUE(Wait(throttle, address, t0 + 2s, "u")) << address;
    EXPECT_FALSE(Wait(throttle, "owner", t0 + 2s, "u")) << "an address with a recent login is not";
    EXPECT_FALSE(Wait(throttle, "e", t0 + 61s, "u")) << "once the first block is over";
}

TEST(DSLoginThrottleTest, ThrottledAttemptsAreReportedOncePerAddressAndMinute) {
    TDSLoginThrottle throttle;
    int reports = 0;
    throttle.OnThrottled = [&](const std::string&, std::string_view, bool account) {
        EXPECT_FALSE(account);
        ++reports;
    };
    for (int i = 0; i < 10; ++i) throttle.Failed("a", "u", t0);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(throttle.Refusal("a", "u", t0 + 1s + i * 50ms));
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(throttle.Refusal("a", "u", t0 + 59s));
    EXPECT_EQ(reports, 1);
    for (int i = 0; i < 10; ++i) throttle.Failed("a", "u", t0 + 70s);
    EXPECT_TRUE(throttle.Refusal("a", "u", t0 + 70s));
    EXPECT_EQ(reports, 2);
}

} // namespace
