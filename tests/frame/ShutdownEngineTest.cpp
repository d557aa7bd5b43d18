#include "frame/ShutdownEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "frame/LoggerUtils.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;

size_t countInLog(const std::string& text) {
    const std::string log = testsupport::readFile(LoggerUtils::getInstance()->filePath());
    size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// Runs a sleep on another thread; the future is ready once the sleep has returned.
std::future<void> sleepAsync(ShutdownEngine& engine, long micros) {
    return std::async(std::launch::async,
                      [&engine, micros] { engine.sleepWhileNotShutdownQuestioned(micros); });
}

}  // namespace

TEST(ShutdownEngine, NonPositiveDurationsReturnWithoutWaiting) {
    ShutdownEngine engine;
    for (long duration : {0L, -1L, -5000000L}) {
        auto sleeper = sleepAsync(engine, duration);
        EXPECT_EQ(sleeper.wait_for(30s), std::future_status::ready) << duration;
    }
}

TEST(ShutdownEngine, TriggerWakesALongSleeper) {
    ShutdownEngine engine;
    auto sleeper = sleepAsync(engine, 600000000L);  // ten minutes
    EXPECT_EQ(sleeper.wait_for(200ms), std::future_status::timeout);
    engine.triggerShutdown();
    EXPECT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(engine.inShutdown());
}

// A component's own stop flag ends its sleep once it wakes the sleepers; other sleepers, whose
// condition is not met, sleep on.
TEST(ShutdownEngine, WakeEndsTheSleepWhoseOwnStopConditionHolds) {
    ShutdownEngine engine;
    std::atomic<bool> stopped{false};
    auto own = std::async(std::launch::async, [&] {
        engine.sleepWhileNotShutdownQuestioned(600000000L, [&] { return stopped.load(); });
    });
    auto other = std::async(std::launch::async, [&] {
        engine.sleepWhileNotShutdownQuestioned(600000000L, [] { return false; });
    });
    EXPECT_EQ(own.wait_for(200ms), std::future_status::timeout);
    stopped = true;
    engine.wakeSleepers();
    EXPECT_EQ(own.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(other.wait_for(200ms), std::future_status::timeout);
    engine.triggerShutdown();
    EXPECT_EQ(other.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(engine.exitStatus());
}

TEST(ShutdownEngine, SleepAfterTheTriggerReturnsAtOnce) {
    ShutdownEngine engine;
    engine.triggerShutdown();
    auto sleeper = sleepAsync(engine, 600000000L);
    EXPECT_EQ(sleeper.wait_for(30s), std::future_status::ready);
}

TEST(ShutdownEngine, ShortSleepEndsAtItsDeadline) {
    ShutdownEngine engine;
    auto sleeper = sleepAsync(engine, 250000L);
    EXPECT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(engine.inShutdown());
}

TEST(ShutdownEngine, SecondTriggerOnlyLogsAgain) {
    ShutdownEngine engine;
    const size_t before = countInLog("Shutdown is triggered");
    engine.triggerShutdown();
    engine.triggerShutdown();
    EXPECT_EQ(countInLog("Shutdown is triggered"), before + 2);
    EXPECT_TRUE(engine.inShutdown());
    EXPECT_EQ(engine.exitStatus(), 0);
}

TEST(ShutdownEngine, FailureTriggerSetsExitStatusOne) {
    ShutdownEngine engine;
    engine.triggerFailureShutdown();
    EXPECT_TRUE(engine.inShutdown());
    EXPECT_EQ(engine.exitStatus(), 1);
    engine.triggerShutdown();  // a later orderly request does not hide the failure
    EXPECT_EQ(engine.exitStatus(), 1);
}
