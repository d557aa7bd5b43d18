#include "frame/WorkerThread.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>

#include "frame/ShutdownEngine.h"

namespace {

using namespace std::chrono_literals;

// Long enough that a wait which ends on its own means a lost stop or wake.
constexpr auto FOREVER = std::chrono::hours(1);
// A generous bound for something that happens at once.
constexpr auto DEADLINE = 30s;

// A worker whose loop waits "forever" until it is stopped and counts its turns.
struct WaitingWorker {
    explicit WaitingWorker(ShutdownEngine* engine) : worker(engine) {
        worker.start([this] {
            while (worker.waitFor(FOREVER)) ++turns;
            ended = true;
        });
    }
    WorkerThread worker;
    std::atomic<int> turns{0};
    std::atomic<bool> ended{false};
};

bool within(std::chrono::seconds limit, const std::function<void()>& action) {
    auto done = std::async(std::launch::async, action);
    return done.wait_for(limit) == std::future_status::ready;
}

}  // namespace

TEST(WorkerThreadTest, AStopOrAShutdownEndsAWaitAtOnce) {
    for (const bool byShutdown : {false, true}) {
        ShutdownEngine engine;
        WaitingWorker waiting(&engine);
        ASSERT_TRUE(within(DEADLINE, [&] {
            if (byShutdown) {
                engine.triggerShutdown();
                while (!waiting.ended) std::this_thread::sleep_for(1ms);
            } else {
                waiting.worker.stop();
            }
        })) << (byShutdown ? "shutdown" : "stop");
        EXPECT_TRUE(waiting.ended);
        EXPECT_TRUE(waiting.worker.stopRequested());
        EXPECT_EQ(waiting.turns, 0);
        // A wait in poll(2) sees the stop as well.
        pollfd stop{waiting.worker.stopDescriptor(), POLLIN, 0};
        EXPECT_EQ(::poll(&stop, 1, 0), 1);
    }
}

TEST(WorkerThreadTest, AShutdownBeforeTheWorkerWasMadeStopsItsFirstWait) {
    ShutdownEngine engine;
    engine.triggerShutdown();
    WorkerThread worker(&engine);
    EXPECT_TRUE(worker.stopRequested());
    EXPECT_FALSE(worker.waitFor(FOREVER));
    pollfd stop{worker.stopDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&stop, 1, 0), 1);
}

TEST(WorkerThreadTest, AWakeEndsOneWaitAndTheWorkerGoesOn) {
    WaitingWorker waiting(nullptr);
    waiting.worker.wake();
    ASSERT_TRUE(within(DEADLINE, [&] {
        while (waiting.turns < 1) std::this_thread::sleep_for(1ms);
    }));
    EXPECT_FALSE(waiting.ended);
    pollfd stop{waiting.worker.stopDescriptor(), POLLIN, 0};
    EXPECT_EQ(::poll(&stop, 1, 0), 0);  // a wake is no stop
    // A wake before a wait is not lost: the next wait ends at once.
    WorkerThread idle;
    idle.wake();
    EXPECT_TRUE(idle.waitFor(FOREVER));
    EXPECT_TRUE(idle.waitFor(1ms));  // that wake was used up: this one times out
}

TEST(WorkerThreadTest, ALoopMayStopItsOwnWorker) {
    std::atomic<bool> ended{false};
    {
        WorkerThread worker;
        worker.start([&] {
            worker.stop();
            ended = !worker.waitFor(FOREVER);
        });
        ASSERT_TRUE(within(DEADLINE, [&] {
            while (!ended) std::this_thread::sleep_for(1ms);
        }));
    }
    EXPECT_TRUE(ended);
}
