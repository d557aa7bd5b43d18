#include "frame/SignalForwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

using namespace std::chrono_literals;

TEST(SignalForwarder, ReactionRunsOnAnOrdinaryThreadAndTheLastInstallationWins) {
    std::promise<std::thread::id> first;
    std::promise<std::thread::id> second;
    auto secondSeen = second.get_future();
    SignalForwarder& forwarder = SignalForwarder::instance();
    forwarder.react(SIGUSR1, [&](int) { first.set_value(std::this_thread::get_id()); });
    forwarder.react(SIGUSR1, [&](int signum) {
        EXPECT_EQ(signum, SIGUSR1);
        second.set_value(std::this_thread::get_id());
    });

    ASSERT_EQ(std::raise(SIGUSR1), 0);
    ASSERT_EQ(secondSeen.wait_for(30s), std::future_status::ready);
    EXPECT_NE(secondSeen.get(), std::this_thread::get_id());
    forwarder.stop();
}

TEST(SignalForwarder, SignalsRaisedTogetherAreAllDelivered) {
    std::atomic<int> seen{0};
    std::promise<void> allSeen;
    SignalForwarder& forwarder = SignalForwarder::instance();
    forwarder.react(SIGUSR2, [&](int) {
        if (++seen == 3) {
            allSeen.set_value();
        }
    });
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(std::raise(SIGUSR2), 0);
    }
    EXPECT_EQ(allSeen.get_future().wait_for(30s), std::future_status::ready);
    forwarder.stop();
}
