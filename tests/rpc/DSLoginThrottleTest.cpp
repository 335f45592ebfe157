// The login throttle on its own, with a clock the test moves.
#include "DSLoginThrottle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Datasnap::TDSLoginThrottle;
using namespace std::chrono_literals;

const TDSLoginThrottle::Clock::time_point t0{std::chrono::hours(1000)};

TEST(DSLoginThrottleTest, TenFailuresWithinAMinuteBlockTheAddressForTheCoolingOff) {
    TDSLoginThrottle throttle;
    std::vector<bool> reported;
    throttle.OnFailedLogin = [&](const std::string& address, std::string_view user, bool blocked) {
        EXPECT_EQ(address, "192.0.2.1");
        EXPECT_EQ(user, "admin");
        reported.push_back(blocked);
    };
    for (int i = 0; i < 9; ++i) throttle.Failed("192.0.2.1", "admin", t0 + i * 5s);
    EXPECT_FALSE(throttle.Refusal("192.0.2.1", t0 + 45s));
    throttle.Failed("192.0.2.1", "admin", t0 + 50s);
    EXPECT_EQ(throttle.Refusal("192.0.2.1", t0 + 50s), 60s);
    EXPECT_EQ(throttle.Refusal("192.0.2.1", t0 + 109s + 500ms), 1s) << "rounded up, never 0";
    EXPECT_FALSE(throttle.Refusal("192.0.2.1", t0 + 110s));
    EXPECT_FALSE(throttle.Refusal("192.0.2.2", t0 + 50s)) << "another address";
    ASSERT_EQ(reported.size(), 10u);
    EXPECT_TRUE(reported.back());
    EXPECT_FALSE(reported.front());
}

TEST(DSLoginThrottleTest, SlowFailuresAndASuccessDoNotAddUp) {
    TDSLoginThrottle throttle;
    for (int i = 0; i < 30; ++i) throttle.Failed("a", "u", t0 + i * 7s); // 9 per minute at most
    EXPECT_FALSE(throttle.Refusal("a", t0 + 210s));
    for (int i = 0; i < 9; ++i) throttle.Failed("b", "u", t0);
    throttle.Succeeded("b");
    throttle.Failed("b", "u", t0 + 1s);
    EXPECT_FALSE(throttle.Refusal("b", t0 + 1s));
}

TEST(DSLoginThrottleTest, MemoryIsBoundedAndTheStalestGoFirst) {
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
    // Over an hour later everything has run out: a newcomer finds room without evicting.
    throttle.Failed("late", "u", t0 + 2h);
    EXPECT_EQ(throttle.Tracked(), 1u);
}

} // namespace
