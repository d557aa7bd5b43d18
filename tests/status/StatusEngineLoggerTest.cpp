#include "status/StatusEngineLogger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "frame/ShutdownEngine.h"
#include "status/StatusTestSupport.h"

namespace {

using namespace std::chrono_literals;
using statustest::FakeProvider;
using statustest::LogTail;
using statustest::ProviderEvents;

const std::string PASS_START = "--------- Pushing status logs from here ------";
const std::string PASS_END = "--------- Pushing status logs ends above -----";
const std::string INTERRUPTED = "Interrupting status logs because of app shutdown";
const std::string QUIT_FIRST = "Got signal to quit; freeing log source instances";
const std::string QUIT_SECOND = "Freed status source instances; quitting";
const std::string MODULE_LINE = "Got the following input from module ";

// The module names logged in each pass, pass by pass.
std::vector<std::vector<std::string>> modulesPerPass(const std::string& log) {
    std::vector<std::vector<std::string>> passes;
    for (auto at = log.find(PASS_START); at != std::string::npos;) {
        const auto next = log.find(PASS_START, at + 1);
        const std::string pass = log.substr(at, next == std::string::npos ? next : next - at);
        std::vector<std::string> names;
        for (auto line = pass.find(MODULE_LINE); line != std::string::npos;
             line = pass.find(MODULE_LINE, line + 1)) {
            const auto from = line + MODULE_LINE.size();
            names.push_back(pass.substr(from, pass.find(" : \r\n", from) - from));
        }
        passes.push_back(names);
        at = next;
    }
    return passes;
}

// True when the needles occur in the text in the given order.
bool inOrder(const std::string& text, const std::vector<std::string>& needles) {
    size_t from = 0;
    for (const auto& needle : needles) {
        from = text.find(needle, from);
        if (from == std::string::npos) {
            return false;
        }
        from += needle.size();
    }
    return true;
}

class StatusEngineLoggerTest : public testing::Test {
  protected:
    // By default passes run back to back, so a test waits for events instead of for time.
    std::unique_ptr<StatusEngineLogger> startEngine(std::chrono::microseconds initialDelay = 0us,
                                                    std::chrono::microseconds period = 1ms) {
        return std::make_unique<StatusEngineLogger>(&m_shutdown, initialDelay, period);
    }

    ShutdownEngine m_shutdown;
    ProviderEvents m_events;
    LogTail m_log;
};

}  // namespace

TEST_F(StatusEngineLoggerTest, PermanentProvidersEveryPassTemporaryOnceThenDeleted) {
    FakeProvider alpha("Alpha", R"({"a": 1})", &m_events);
    FakeProvider beta("Beta", "beta status", &m_events);
    auto engine = startEngine();
    engine->registerStatusProvider(&alpha);
    engine->registerStatusProvider(nullptr);
    engine->registerStatusProvider(&beta);
    ASSERT_TRUE(m_events.waitForStatusCount("Beta", 1));

    engine->registerStatusProviderOnce(new FakeProvider("Temp", "temp status", &m_events));
    ASSERT_TRUE(m_events.waitForDeletion("Temp"));
    ASSERT_TRUE(m_events.waitForStatusCount("Beta", m_events.statusCount("Beta") + 1));
    engine.reset();

    const std::string log = m_log.text();
    EXPECT_EQ(m_log.count(MODULE_LINE + "Temp : "), 1u);
    EXPECT_NE(log.find(MODULE_LINE + "Alpha : \r\n {\"a\": 1}"), std::string::npos);
    const auto passes = modulesPerPass(log);
    const auto withTemp = std::find_if(passes.begin(), passes.end(), [](const auto& names) {
        return std::find(names.begin(), names.end(), "Temp") != names.end();
    });
    ASSERT_NE(withTemp, passes.end());
    EXPECT_EQ(*withTemp, (std::vector<std::string>{"Alpha", "Beta", "Temp"}));
    ASSERT_NE(std::next(withTemp), passes.end());
    EXPECT_EQ(*std::next(withTemp), (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(StatusEngineLoggerTest, ShutdownDuringAPassEndsItAfterTheCurrentProvider) {
    std::atomic<bool> armed{false};
    FakeProvider first("First", "first status", &m_events);
    FakeProvider second("Second", "second status", &m_events);
    first.onStatus = [&] {
        if (armed.load()) {
            m_shutdown.triggerShutdown();
        }
    };
    auto engine = startEngine();
    engine->registerStatusProvider(&first);
    engine->registerStatusProvider(&second);
    armed.store(true);

    // The thread must end on the shutdown alone, before the destructor asks it to stop.
    ASSERT_TRUE(m_log.waitFor(QUIT_SECOND));
    const std::string log = m_log.text();
    const auto passes = modulesPerPass(log);
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(passes.back(), std::vector<std::string>{"First"});
    const std::string lastPass = log.substr(log.rfind(PASS_START));
    EXPECT_TRUE(inOrder(lastPass, {MODULE_LINE + "First : \r\n first status", INTERRUPTED, PASS_END,
                                   QUIT_FIRST, QUIT_SECOND}))
        << lastPass;
}

// Both the process shutdown and the engine's own destruction end the thread while it waits
// for the first pass: no pass, the two quitting lines, and no temporary provider left behind.
TEST_F(StatusEngineLoggerTest, StopDuringTheInitialDelayEndsTheThreadWithoutAPass) {
    for (const bool byShutdown : {true, false}) {
        SCOPED_TRACE(byShutdown ? "shutdown" : "destruction");
        ShutdownEngine shutdown;
        ProviderEvents events;
        LogTail log;
        auto engine = std::make_unique<StatusEngineLogger>(&shutdown);
        engine->registerStatusProviderOnce(new FakeProvider("Temp", "temp status", &events));
        if (byShutdown) {
            shutdown.triggerShutdown();
            ASSERT_TRUE(log.waitFor(QUIT_SECOND));
        }
        engine.reset();

        EXPECT_TRUE(
            inOrder(log.text(), {"StatusEngineLogger is initialized",
                                 "Starting up the status logging engine - going to sleep "
                                 "for 5 seconds to let the system come up first",
                                 "Initializing status log sources", QUIT_FIRST, QUIT_SECOND}))
            << log.text();
        EXPECT_EQ(log.count(PASS_START), 0u);
        EXPECT_TRUE(events.isDeleted("Temp"));
        EXPECT_EQ(events.statusCount("Temp"), 0);
    }
}

TEST(StatusEngineLoggerSingleton, ReleaseStopsTheProcessEngineWhileItWaits) {
    StatusEngineLogger* engine = StatusEngineLogger::getInstance();
    EXPECT_EQ(StatusEngineLogger::getInstance(), engine);
    LogTail log;
    StatusEngineLogger::releasInstance();
    EXPECT_EQ(log.count(QUIT_SECOND), 1u);
}
