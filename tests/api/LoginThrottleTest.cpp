// Password guessing slows down per address.
#include "api/LoginThrottle.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct ManualClock {
    std::chrono::steady_clock::time_point now{};
    LoginThrottle::Clock function() {
        return [this] { return now; };
    }
};

}  // namespace

TEST(LoginThrottle, AfterAFewFailuresTheWaitDoublesUpToTheCeiling) {
    ManualClock clock;
    LoginThrottle throttle(clock.function());
    for (size_t i = 1; i < LoginThrottle::FREE_FAILURES; ++i) {
        throttle.recordFailure("10.0.0.1");
        EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s) << i;
    }
    const std::chrono::seconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
    for (const auto wait : expected) {
        throttle.recordFailure("10.0.0.1");
        EXPECT_EQ(throttle.waitFor("10.0.0.1"), wait);
        EXPECT_EQ(throttle.waitFor("10.0.0.2"), 0s) << "another address is not slowed down";
        clock.now += wait - 500ms;
        EXPECT_EQ(throttle.waitFor("10.0.0.1"), 1s) << "half a second left rounds up";
        clock.now += 500ms;
        EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);
    }
    throttle.recordSuccess("10.0.0.1");
    throttle.recordFailure("10.0.0.1");
    EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s) << "a success starts the count again";
}

TEST(LoginThrottle, OldFailuresAreForgottenAndTheTableIsBounded) {
    ManualClock clock;
    LoginThrottle throttle(clock.function());
    for (size_t i = 1; i < LoginThrottle::FREE_FAILURES; ++i) {
        throttle.recordFailure("10.0.0.1");
    }
    clock.now += LoginThrottle::FORGET_AFTER + 1s;
    throttle.recordFailure("10.0.0.9");  // a later failure sweeps the old ones out
    throttle.recordFailure("10.0.0.1");
    EXPECT_EQ(throttle.waitFor("10.0.0.1"), 0s);

    for (size_t i = 0; i < 2 * LoginThrottle::MAX_ADDRESSES; ++i) {
        throttle.recordFailure("addr-" + std::to_string(i));
    }
    // A flood of other addresses leaves the table bounded and the newest address counted.
    for (size_t i = 0; i < LoginThrottle::FREE_FAILURES; ++i) {
        throttle.recordFailure("10.0.0.7");
    }
    EXPECT_GT(throttle.waitFor("10.0.0.7"), 0s);
}
