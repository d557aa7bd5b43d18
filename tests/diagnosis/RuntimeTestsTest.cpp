/*
 * Checks the diagnosis registry `RuntimeTests`, which keeps active messages keyed by integer code
 * and renders them as a JSON status document. The fixture injects a clock that reads the atomic
 * `m_now` in microseconds, so tests move time by hand. Tests raise and clear codes, then read the
 * result back through `status()` with the helpers below. They cover document shape, the
 * critical-driven System Status, hold times on clear, refresh on a repeated raise, indexed codes
 * (base plus index times 10000), multi-issue messages, ordering, clear-all, the clock, the
 * singleton and concurrent use.
 */
#include "diagnosis/RuntimeTests.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "diagnosis/DiagnosisCodes.h"

namespace {

using namespace diagnosis;

// Short aliases for the two severities used throughout.
constexpr auto CRITICAL = RuntimeTests::CRITICAL;
constexpr auto WARNING = RuntimeTests::WARNING;

// 2023-11-14T22:13:20Z, in microseconds.
constexpr int64_t START_MICROS = 1'700'000'000'000'000;

// Parses a status string with jsoncpp; a parse failure is reported with the error and the raw
// text, and whatever `root` holds is still returned.
Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value root;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << errors << "\n" << text;
    return root;
}

// A registry on a hand-driven clock.
class RuntimeTestsTest : public ::testing::Test {
  protected:
    // Atomic because the concurrency test reads the clock from several threads while the main
    // thread may also advance it.
    std::atomic<int64_t> m_now{START_MICROS};
    // Declared after `m_now`, so `m_now` is already initialized when the registry reads its start
    // time during construction; swapping the two members would break that.
    RuntimeTests m_diag{[this] { return m_now.load(); }};

    // Converts milliseconds to the clock's microseconds; for example, 5000 ms adds 5'000'000.
    void advanceMillis(int64_t millis) { m_now += millis * 1000; }

    // Every helper re-reads the whole document, so each call sees the registry's current state.
    Json::Value document() { return parse(m_diag.status()); }

    // The codes of the status document, in document order.
    std::vector<int> listedCodes() {
        std::vector<int> codes;
        const Json::Value doc = document();
        for (const auto& message : doc["messages"]) {
            codes.push_back(message["code"].asInt());
        }
        return codes;
    }

    bool isActive(int code) {
        const auto codes = listedCodes();
        // Linear scan of the listed codes; lists stay small in these tests.
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }

    // The message object of the code; null when it is not listed.
    Json::Value messageOf(int code) {
        const Json::Value doc = document();
        for (const auto& message : doc["messages"]) {
            if (message["code"].asInt() == code) {
                return message;
            }
        }
        // A null value, so the callers' `isObject()` checks fail and field lookups on it yield
        // null.
        return Json::Value();
    }
};

TEST_F(RuntimeTestsTest, EmptyRegistryIsHealthyWithAnEmptyMessageArray) {
    const std::string text = m_diag.status();
    const Json::Value doc = parse(text);

    EXPECT_EQ(m_diag.name(), "Self diagnosis");
    // jsoncpp returns member names sorted, so the expected list is alphabetical rather than in
    // write order.
    EXPECT_EQ(doc.getMemberNames(),
              (std::vector<std::string>{"Source name", "System Status", "messages"}));
    EXPECT_EQ(doc["Source name"], "Self diagnosis");
    EXPECT_EQ(doc["System Status"], true);
    EXPECT_TRUE(doc["messages"].isArray());
    EXPECT_EQ(doc["messages"].size(), 0u);
    EXPECT_TRUE(m_diag.isAllNonCritical());
    // `status()` ends its text with a newline.
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(RuntimeTestsTest, MessageObjectCarriesCodeTextSeverityAndRaiseTimeInMillis) {
    // 1999 µs past the start: the timestamp must be 1 ms, not 2, so milliseconds are truncated,
    // not rounded.
    m_now = START_MICROS + 1999;  // sub-millisecond part is cut off
    m_diag.notifyNewSelfDiagnosisMessage(OPC_CONNECT_FAILED, 2, text::OPC_CONNECT_FAILED, CRITICAL,
                                         false, RuntimeTests::DEFAULT_HOLD_TIME_MILLIS);

    const Json::Value message = messageOf(20601);
    ASSERT_TRUE(message.isObject());
    // Exactly five fields, no more; the document has no per-message index or hold-time field.
    EXPECT_EQ(message.getMemberNames(), (std::vector<std::string>{"code", "critical", "information",
                                                                  "messageForUI", "timestamp"}));
    EXPECT_TRUE(message["code"].isInt());
    EXPECT_EQ(message["messageForUI"], text::OPC_CONNECT_FAILED);
    EXPECT_EQ(message["critical"], true);
    EXPECT_EQ(message["information"], false);
    EXPECT_TRUE(message["timestamp"].isIntegral());
    // START_MICROS / 1000 is the start in ms, and the 1999 µs offset adds 1.
    EXPECT_EQ(message["timestamp"].asInt64(), START_MICROS / 1000 + 1);
}

TEST_F(RuntimeTestsTest, SystemStatusIsFalseExactlyWhenACriticalMessageIsActive) {
    // Each case lists the severities raised, one code each, and the expected health.
    struct Case {
        const char* label;
        std::vector<RuntimeTests::criticalInfo> severities;
        bool expected;
    };
    const Case cases[] = {
        {"one warning", {WARNING}, true},
        {"warnings only", {WARNING, WARNING, WARNING}, true},
        {"critical alone", {CRITICAL}, false},
        {"one critical among warnings", {WARNING, CRITICAL, WARNING}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's codes so cases do not leak into each other.
        m_diag.clearAllSelfDiagnosisMessages();
        // `code++` gives each severity its own code, so no raise refreshes an earlier one of the
        // case.
        int code = MQTT_CLIENT_CREATE_FAILED;
        for (const auto severity : c.severities) {
            m_diag.notifyNewSelfDiagnosisMessage(code++, "problem", severity);
        }
        // The document flag and `isAllNonCritical()` must agree in every case.
        EXPECT_EQ(document()["System Status"], c.expected);
        EXPECT_EQ(m_diag.isAllNonCritical(), c.expected);
    }
}

TEST_F(RuntimeTestsTest, ClearingTheCriticalMessageMakesTheSystemHealthyAgain) {
    m_diag.notifyNewSelfDiagnosisMessage(SCHED_FIFO_ELEVATION_FAILED,
                                         text::SCHED_FIFO_ELEVATION_FAILED, WARNING);
    m_diag.notifyNewSelfDiagnosisMessage(SOURCE_READ_FAILED, text::SOURCE_READ_FAILED, CRITICAL);
    // 5 s passes so the default hold of the short overload has run out before the clear.
    advanceMillis(5000);

    // Only the critical code goes; the warning stays, so health comes from the remaining
    // severities, not from a count.
    m_diag.clearSelfDiagnosisMessageByNumber(SOURCE_READ_FAILED, false);

    EXPECT_EQ(listedCodes(), std::vector<int>{SCHED_FIFO_ELEVATION_FAILED});
    EXPECT_EQ(document()["System Status"], true);
    EXPECT_TRUE(m_diag.isAllNonCritical());
}

// The message is raised, raised again 3 s later with the same hold time, and cleared once
// `clearAfterMillis` after the second raise.
TEST_F(RuntimeTestsTest, ClearTakesEffectOnlyAfterTheHoldTimeSinceTheLastRaise) {
    struct Case {
        const char* label;
        int64_t holdMillis;
        int64_t clearAfterMillis;
        bool stillActive;
    };
    // Times run from the second raise, at 3000 ms: a clear works only once elapsed >= hold. Hold 0
    // or negative always clears; a 1 ms hold with 0 ms elapsed holds; a hold of 10^12 ms, beyond
    // 32-bit int, still holds after one hour.
    const Case cases[] = {
        {"4 s into 5 s hold", 5000, 4000, true},
        {"just inside 5 s hold", 5000, 4999, true},
        {"exactly 5 s", 5000, 5000, false},
        {"well after 5 s", 5000, 6000, false},
        {"hold 0 clears at once", 0, 0, false},
        {"negative hold clears at once", -1, 0, false},
        {"1 ms hold still holds", 1, 0, true},
        {"hold beyond int range holds", 1'000'000'000'000, 3'600'000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_diag.clearAllSelfDiagnosisMessages();
        // The first raise sets the hold time; the second raise 3 s later restarts the clock from
        // which the hold counts.
        m_diag.notifyNewSelfDiagnosisMessage(RING_BUFFER_FULL, "full", CRITICAL, false,
                                             c.holdMillis);
        advanceMillis(3000);
        m_diag.notifyNewSelfDiagnosisMessage(RING_BUFFER_FULL, "full", CRITICAL, false,
                                             c.holdMillis);
        // Clear time is second raise plus `clearAfterMillis`; the first raise is 3 s earlier, so
        // passing at 5000 shows time counts from the later raise.
        advanceMillis(c.clearAfterMillis);

        m_diag.clearSelfDiagnosisMessageByNumber(RING_BUFFER_FULL, false);

        EXPECT_EQ(isActive(RING_BUFFER_FULL), c.stillActive);
    }
}

// The three-argument raise defaults to a 5000 ms hold and no information flag.
TEST_F(RuntimeTestsTest, ShortRaiseHoldsFiveSecondsWithoutInformationFlag) {
    m_diag.notifyNewSelfDiagnosisMessage(FILE_IMPORT_NO_FILES, text::FILE_IMPORT_NO_FILES, WARNING);
    EXPECT_EQ(messageOf(FILE_IMPORT_NO_FILES)["information"], false);

    // 4999 ms is 1 ms short of the hold, so the clear is refused.
    advanceMillis(4999);
    m_diag.clearSelfDiagnosisMessageByNumber(FILE_IMPORT_NO_FILES, false);
    EXPECT_TRUE(isActive(FILE_IMPORT_NO_FILES));

    // Now elapsed is exactly 5000 ms, and the clear takes effect.
    advanceMillis(1);
    m_diag.clearSelfDiagnosisMessageByNumber(FILE_IMPORT_NO_FILES, false);
    EXPECT_FALSE(isActive(FILE_IMPORT_NO_FILES));
}

// The information flag is shown only when the severity is WARNING; a critical message drops it,
// with or without an index.
TEST_F(RuntimeTestsTest, OnlyAWarningCarriesTheInformationFlag) {
    struct Case {
        const char* label;
        bool indexed;
        RuntimeTests::criticalInfo severity;
        bool infoFlag;
        bool shownInformation;
    };
    const Case cases[] = {
        {"critical with flag", false, CRITICAL, true, false},
        {"warning with flag", false, WARNING, true, true},
        {"warning without flag", false, WARNING, false, false},
        {"indexed critical with flag", true, CRITICAL, true, false},
        {"indexed warning with flag", true, WARNING, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_diag.clearAllSelfDiagnosisMessages();
        // Index 0 adds nothing to the code, so both branches list the same code and only the
        // overload differs.
        if (c.indexed) {
            m_diag.notifyNewSelfDiagnosisMessage(SCHED_FIFO_PERMISSION_DENIED, 0, "elevation",
                                                 c.severity, c.infoFlag, 5000);
        } else {
            m_diag.notifyNewSelfDiagnosisMessage(SCHED_FIFO_PERMISSION_DENIED, "elevation",
                                                 c.severity, c.infoFlag, 5000);
        }
        const Json::Value message = messageOf(SCHED_FIFO_PERMISSION_DENIED);
        EXPECT_EQ(message["information"], c.shownInformation);
        EXPECT_EQ(message["critical"], c.severity == CRITICAL);
    }
}

// On a repeated raise of an active code only the text and timestamp are replaced; severity,
// information flag and hold time stay from the first raise.
TEST_F(RuntimeTestsTest, RaisingAnActiveCodeRefreshesTextAndTimeButKeepsTheRest) {
    m_diag.notifyNewSelfDiagnosisMessage(MQTT_CONNECTION_LOST, "first", CRITICAL, false, 0);
    m_diag.notifyNewSelfDiagnosisMessage(MQTT_DATA_LOSS, "first", WARNING, true, 5000);
    advanceMillis(1000);
    // Offers WARNING, the flag and a 60 s hold, none of which may take over from the first raise.
    m_diag.notifyNewSelfDiagnosisMessage(MQTT_CONNECTION_LOST, "second", WARNING, true, 60000);
    m_diag.notifyNewSelfDiagnosisMessage(MQTT_DATA_LOSS, "second", CRITICAL, false, 0);

    const Json::Value lost = messageOf(MQTT_CONNECTION_LOST);
    EXPECT_EQ(lost["messageForUI"], "second");
    EXPECT_EQ(lost["timestamp"].asInt64(), START_MICROS / 1000 + 1000);
    // Still critical and without the flag, as on the first raise.
    EXPECT_EQ(lost["critical"], true);
    EXPECT_EQ(lost["information"], false);
    const Json::Value loss = messageOf(MQTT_DATA_LOSS);
    EXPECT_EQ(loss["messageForUI"], "second");
    EXPECT_EQ(loss["critical"], false);
    EXPECT_EQ(loss["information"], true);
    EXPECT_EQ(listedCodes().size(), 2u);

    // The hold times of the first raises still apply: 0 ms and 5000 ms.
    m_diag.clearSelfDiagnosisMessageByNumber(MQTT_CONNECTION_LOST, false);
    // Both timestamps were just refreshed, so 0 ms have elapsed: `MQTT_CONNECTION_LOST` with its
    // kept 0 ms hold goes, while `MQTT_DATA_LOSS` with 5000 ms stays. Had the 60 s hold of the
    // second raise applied, the first would stay.
    m_diag.clearSelfDiagnosisMessageByNumber(MQTT_DATA_LOSS, false);
    EXPECT_EQ(listedCodes(), std::vector<int>{MQTT_DATA_LOSS});
}

// Indexed codes add index * 10000 to the base; with index 3, 601 becomes 30601, and index 0 gives
// the base itself.
TEST_F(RuntimeTestsTest, IndexedRaiseAndClearAddIndexTimesMultiplier) {
    static_assert(RuntimeTests::codeFor(OPC_CONNECT_FAILED, 3) == 30601);
    // Without a source the base number itself, never a negative code.
    static_assert(RuntimeTests::codeFor(OPC_CONNECT_FAILED, -1) == OPC_CONNECT_FAILED);

    m_diag.notifyNewSelfDiagnosisMessage(OPC_CONNECT_FAILED, 3, text::OPC_CONNECT_FAILED, CRITICAL,
                                         false, 5000);
    m_diag.notifyNewSelfDiagnosisMessage(OPC_CONNECT_FAILED, 0, text::OPC_CONNECT_FAILED, CRITICAL,
                                         false, 5000);
    // Index 0 lists the plain base 601; the document lists codes ascending whichever was raised
    // first.
    EXPECT_EQ(listedCodes(), (std::vector<int>{601, 30601}));
    advanceMillis(5000);

    // The index given to the clear must match the raise's index: clearing index 0 leaves 30601
    // untouched.
    m_diag.clearSelfDiagnosisMessageByNumber(OPC_CONNECT_FAILED, 0);
    EXPECT_EQ(listedCodes(), std::vector<int>{30601});

    m_diag.clearSelfDiagnosisMessageByNumber(OPC_CONNECT_FAILED, 3);
    EXPECT_TRUE(listedCodes().empty());
}

// A multi-issue notification raises the code with the base text followed by the joined, sorted
// keys, and an empty map acts as a clear.
TEST_F(RuntimeTestsTest, MultipleIssuesRaiseWithSortedNamesAndClearWhenNoneRemain) {
    m_diag.notifyMultipleIssues(OPC_UNSUPPORTED_DATA_TYPE, 2, text::OPC_UNSUPPORTED_DATA_TYPE,
                                {{"b", 7}, {"a", 1}}, WARNING);

    const Json::Value message = messageOf(20603);
    // The keys `b` and `a` appear as "a, b", appended right after the base text with no separator
    // added.
    EXPECT_EQ(message["messageForUI"], std::string(text::OPC_UNSUPPORTED_DATA_TYPE) + "a, b");
    EXPECT_EQ(message["critical"], false);
    EXPECT_EQ(message["information"], false);

    // No issues left: a clear, subject to the 5 s hold.
    m_diag.notifyMultipleIssues(OPC_UNSUPPORTED_DATA_TYPE, 2, text::OPC_UNSUPPORTED_DATA_TYPE, {},
                                WARNING);
    // The empty-map clear still obeys the 5 s default hold, so the message stays until the hold
    // has passed.
    EXPECT_TRUE(isActive(20603));
    advanceMillis(5000);
    m_diag.notifyMultipleIssues(OPC_UNSUPPORTED_DATA_TYPE, 2, text::OPC_UNSUPPORTED_DATA_TYPE, {},
                                WARNING);
    EXPECT_FALSE(isActive(20603));
}

// Keys joined with ", " in map order, so ascending; values are ignored and an empty map gives an
// empty string.
TEST(RuntimeTestsErrorStrings, JoinsKeysInMapOrder) {
    EXPECT_EQ(RuntimeTests::generateErrorStrings({}), "");
    EXPECT_EQ(RuntimeTests::generateErrorStrings({{"ns=2;s=Speed", 0}}), "ns=2;s=Speed");
    EXPECT_EQ(RuntimeTests::generateErrorStrings({{"c", 3}, {"a", 9}, {"b", 1}}), "a, b, c");
}

TEST_F(RuntimeTestsTest, DocumentListsCodesAscendingWhateverTheOrderOfRaising) {
    // Raised out of order with hold 0: 30601, 101, 1401, 20601 and 603.
    for (const int code : {30601, MQTT_CLIENT_CREATE_FAILED, SOURCE_NOT_CONNECTED, 20601,
                           OPC_UNSUPPORTED_DATA_TYPE}) {
        m_diag.notifyNewSelfDiagnosisMessage(code, "problem", WARNING, false, 0);
    }
    const std::vector<int> ascending{101, 603, 1401, 20601, 30601};
    EXPECT_EQ(listedCodes(), ascending);
    // Read twice to show that producing the document does not reorder or change the list.
    EXPECT_EQ(listedCodes(), ascending);

    // Clearing from the sorted list and raising a new lowest code keep the order.
    m_diag.clearSelfDiagnosisMessageByNumber(SOURCE_NOT_CONNECTED, false);
    // Code 100 is lower than every listed code and must go to the front.
    m_diag.notifyNewSelfDiagnosisMessage(MQTT_CLIENT_CREATE_FAILED - 1, "problem", WARNING);
    EXPECT_EQ(listedCodes(), (std::vector<int>{100, 101, 603, 20601, 30601}));
}

// Clear-all removes every message at once, even one still inside a 60 s hold, and resets health.
TEST_F(RuntimeTestsTest, ClearAllIgnoresHoldTimesAndLeavesNothingBehind) {
    m_diag.notifyNewSelfDiagnosisMessage(MQTT_PUBLISH_TIMEOUT, 1, "timeout", CRITICAL, false,
                                         60000);
    m_diag.notifyNewSelfDiagnosisMessage(RING_BUFFER_EMPTY, "empty", WARNING);

    // `MQTT_PUBLISH_TIMEOUT` with index 1 is held for 60 s, yet clear-all removes it.
    m_diag.clearAllSelfDiagnosisMessages();

    EXPECT_TRUE(listedCodes().empty());
    EXPECT_EQ(document()["System Status"], true);
    EXPECT_TRUE(m_diag.isAllNonCritical());

    // A later raise of a cleared code is a first raise again.
    m_diag.notifyNewSelfDiagnosisMessage(MQTT_PUBLISH_TIMEOUT, 1, "again", WARNING, true, 0);
    // The new raise sets WARNING and the flag, so no state from the earlier critical raise of
    // 10108 survived the clear-all.
    EXPECT_EQ(messageOf(10108)["critical"], false);
    EXPECT_EQ(messageOf(10108)["information"], true);
}

// The start time is read once from the clock at construction; the current time reads the clock on
// each call.
TEST_F(RuntimeTestsTest, TimesComeFromTheInjectedClock) {
    // `m_now` held START_MICROS when `m_diag` was built.
    EXPECT_EQ(m_diag.getStartTime(), START_MICROS);
    advanceMillis(1500);
    EXPECT_EQ(m_diag.getCurrentTimeInUTC(), START_MICROS + 1'500'000);
    EXPECT_EQ(m_diag.getStartTime(), START_MICROS);
}

// Without an injected clock the registry uses the system clock in microseconds since the epoch.
TEST(RuntimeTestsClock, DefaultClockIsTheSystemClockInMicroseconds) {
    using namespace std::chrono;
    const auto micros = [] {
        return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    };
    const int64_t before = micros();
    RuntimeTests diag;
    const int64_t reading = diag.getCurrentTimeInUTC();
    const int64_t after = micros();

    // Bounds both readings by samples taken before and after, since the exact value cannot be
    // known.
    EXPECT_LE(before, diag.getStartTime());
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
}

// Eight threads race on the first call of `instance()`; all must get the same non-null pointer.
TEST(RuntimeTestsSingleton, ConcurrentFirstUseYieldsOneRegistry) {
    constexpr int THREADS = 8;
    std::vector<RuntimeTests*> seen(THREADS, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back(
            [&seen, t] { seen[static_cast<size_t>(t)] = RuntimeTests::instance(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_NE(seen.front(), nullptr);
    for (RuntimeTests* instance : seen) {
        EXPECT_EQ(instance, seen.front());
    }
    // A later call from the main thread returns that same registry.
    EXPECT_EQ(RuntimeTests::instance(), seen.front());
}

// Raisers, clearers, a clear-all and status readers run at once. Afterwards every listed code
// must belong to the raised set, appear once and carry its own text, and clearing every raised
// code must leave nothing behind, severities included.
TEST_F(RuntimeTestsTest, ConcurrentUseKeepsListAndMapsConsistent) {
    // Six workers, 2000 rounds each, mixing raises, clears and multi-issue updates under their own
    // index.
    constexpr int WORKERS = 6;
    constexpr int ROUNDS = 2000;
    constexpr int SHARED_CODE = SYSTEM_TIME_NOT_SYNCHRONIZED;
    const std::vector<int> bases{MQTT_CLIENT_CREATE_FAILED, MQTT_CONNECT_FAILED,
                                 MQTT_CONNECTION_LOST, MQTT_SEND_FAILED, MQTT_DATA_LOSS};

    std::atomic<bool> readerFault{false};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < WORKERS; ++worker) {
        threads.emplace_back([&, worker] {
            const int index = worker + 1;
            // Even workers raise critical and odd ones warnings, so severity state is contended
            // too.
            const auto severity = worker % 2 == 0 ? CRITICAL : WARNING;
            const std::string text = "worker " + std::to_string(index);
            const auto count = static_cast<int>(bases.size());
            for (int round = 0; round < ROUNDS; ++round) {
                // Each round raises one base and clears the base two places ahead, cycling through
                // all five.
                const int raised = bases[static_cast<size_t>(round % count)];
                const int cleared = bases[static_cast<size_t>((round + 2) % count)];
                // Hold 0 makes the later clears of this code take effect at once.
                m_diag.notifyNewSelfDiagnosisMessage(raised, index, text, severity, false, 0);
                m_diag.clearSelfDiagnosisMessageByNumber(cleared, index);
                // All workers raise this one code with the default 5 s hold, so its text is
                // "shared", not a worker's.
                m_diag.notifyNewSelfDiagnosisMessage(SHARED_CODE, "shared", WARNING);
                // Every third round raises the multi-issue code; the other rounds clear it through
                // an empty map.
                if (round % 3 == 0) {
                    m_diag.notifyMultipleIssues(OPC_UNSUPPORTED_DATA_TYPE, index, text, {{"x", 1}},
                                                WARNING);
                } else {
                    m_diag.notifyMultipleIssues(OPC_UNSUPPORTED_DATA_TYPE, index, text, {},
                                                WARNING);
                }
            }
        });
    }
    // A clear-all thread runs 20 times, yielding between runs to interleave with the workers.
    threads.emplace_back([&] {
        for (int round = 0; round < ROUNDS / 100; ++round) {
            m_diag.clearAllSelfDiagnosisMessages();
            std::this_thread::yield();
        }
    });
    // A reader builds the document 500 times while the others write, and flags an empty result.
    threads.emplace_back([&] {
        for (int round = 0; round < ROUNDS / 4; ++round) {
            const std::string text = m_diag.status();
            m_diag.isAllNonCritical();
            if (text.empty()) {
                readerFault = true;
            }
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(readerFault) << "status() failed while the registry was in use";

    // Every code any thread could raise: the shared code plus, for indices 1 to 6, each base and
    // the multi-issue code.
    std::set<int> universe{SHARED_CODE};
    for (int index = 1; index <= WORKERS; ++index) {
        universe.insert(RuntimeTests::codeFor(OPC_UNSUPPORTED_DATA_TYPE, index));
        for (const int base : bases) {
            universe.insert(RuntimeTests::codeFor(base, index));
        }
    }
    const Json::Value doc = document();
    int previous = 0;
    for (const auto& message : doc["messages"]) {
        const int code = message["code"].asInt();
        // Strictly greater than the previous code, so a duplicate or out-of-order entry fails.
        EXPECT_GT(code, previous) << "codes must be unique and ascending";
        previous = code;
        EXPECT_EQ(universe.count(code), 1u) << code;
        if (code != SHARED_CODE) {
            // `code / 10000` recovers the worker index from an indexed code, so the text must
            // start with that worker's "worker N".
            const std::string owner = "worker " + std::to_string(code / 10000);
            EXPECT_EQ(message["messageForUI"].asString().rfind(owner, 0), 0u) << code;
        }
    }

    // Moves past the 5 s hold of the shared code so every clear below takes effect.
    advanceMillis(5000);
    for (const int code : universe) {
        // Each universe entry is already a full code, so it is passed with no index added.
        m_diag.clearSelfDiagnosisMessageByNumber(code, false);
    }
    EXPECT_TRUE(listedCodes().empty());
    // With every code cleared, no critical severity may linger in the registry.
    EXPECT_TRUE(m_diag.isAllNonCritical());
}

}  // namespace
