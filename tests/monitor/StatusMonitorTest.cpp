// The status monitor and the retention cleaner against a real server on 127.0.0.1, with a
// registry of their own: the rows of a healthy and of a failing service, identifiers that would
// break a quoted statement, and the deletion of old rows.
#include "monitor/StatusMonitor.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/ShutdownEngine.h"
#include "monitor/MonitorTestSupport.h"
#include "support/Process.h"

using namespace std::chrono_literals;
using monitortest::activeMessage;
using monitortest::detailsOf;
using monitortest::quickTiming;
using testsupport::PostgresServer;
using testsupport::waitUntil;

namespace {

// Any code works here; the critical test registers it and then expects it back as the first
// message of the stored document.
constexpr int SOME_CRITICAL_CODE = 4242;

// Reads one JSON document with jsoncpp's stream operator; the tests pass it the diagnosis column,
// which rows() casts to text.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

// Each test gets its own database server, diagnosis registry and shutdown engine. Monitors and
// cleaners receive the addresses of the last two, and the tests keep those monitors and cleaners
// in locals, which are destroyed before the fixture's members.
class StatusMonitorTest : public testing::Test {
  protected:
    // A 200 ms cycle lets several cycles run within the tests' waits; tests change single fields
    // of this copy before start().
    StatusMonitor::Config config() const {
        StatusMonitor::Config c;
        c.customerId = "acme";
        c.machineId = "m1";
        c.cyclePeriod = 200ms;
        c.database = detailsOf(server);
        return c;
    }

    // The software id given here is the one the tests expect in the third column and inside each
    // diagnosis id.
    std::unique_ptr<StatusMonitor> start(const StatusMonitor::Config& c) {
        return std::make_unique<StatusMonitor>(
            "Vantrel", c,
            StatusMonitor::Environment{Services{nullptr, &diagnosis, &shutdown}, quickTiming()});
    }

    // The rows of both tables written by one cycle, joined on the polling time; nothing when
    // the tables are not there yet.
    std::vector<std::vector<std::string>> rows(const std::string& condition = "TRUE") {
        // The join pairs each status row with the diagnosis row whose id ends in an underscore
        // followed by that row's polling time; the backslash makes LIKE take the underscore
        // literally, not as a one-character wildcard.
        try {
            return server.query(
                "SELECT s.customerid, s.machineid, s.softwareid, s.status, s.timeofpolling, "
                "s.lastwrite, d.id, d.selfdiagnosismessage::text FROM statustable s JOIN "
                "selfdiagnosisinformation d ON d.id LIKE '%\\_' || s.timeofpolling WHERE " +
                condition + " ORDER BY s.timeofpolling");
        } catch (const std::runtime_error&) {
            // Querying a table the monitor has not created yet throws, and the empty result keeps
            // waitUntil polling.
            return {};
        }
    }

    PostgresServer server;
    RuntimeTests diagnosis;
    ShutdownEngine shutdown;
};

}  // namespace

// The customer id holds a quote, a statement separator, a comment marker and a trailing backslash;
// every row must carry it unchanged, both in its own column and as the start of the diagnosis id.
TEST_F(StatusMonitorTest, AHealthyServiceWritesStatusZeroAndItsDocumentUnderExactIdentifiers) {
    auto c = config();
    c.customerId = "O'Hara; DROP TABLE statustable; --\\";
    c.machineId = "m1";
    auto monitor = start(c);
    // Two rows mean at least two cycles have written.
    ASSERT_TRUE(waitUntil([&] { return rows().size() >= 2; }, 30s)) << server.log();
    // Stopping the monitor first keeps a further cycle from writing between the reads below, which
    // would make the two counts disagree.
    monitor.reset();

    for (const auto& row : rows()) {
        EXPECT_EQ(row[0], c.customerId);
        EXPECT_EQ(row[1], "m1");
        EXPECT_EQ(row[2], "Vantrel");
        EXPECT_EQ(row[3], "0");
        EXPECT_LE(std::stoll(row[4]), std::stoll(row[5]));
        // Example: the customer id, then _m1_Vantrel_, then the polling time from the fifth
        // column.
        EXPECT_EQ(row[6], c.customerId + "_m1_Vantrel_" + row[4]);
        const Json::Value document = parse(row[7]);
        EXPECT_EQ(document["Source name"], "Self diagnosis");
        EXPECT_EQ(document["System Status"], true) << row[7];
        EXPECT_TRUE(document["messages"].isArray());
        EXPECT_EQ(document["messages"].size(), 0u) << row[7];
    }
    // Equal counts mean no cycle wrote to one table without the other.
    EXPECT_EQ(server.scalar("SELECT count(*) FROM statustable"),
              server.scalar("SELECT count(*) FROM selfdiagnosisinformation"));
}

TEST_F(StatusMonitorTest, ACriticalMessageGivesMinusOneAndItsTextLosesItsQuotes) {
    // Registered before the monitor starts, so even the first cycle reports it.
    diagnosis.notifyNewSelfDiagnosisMessage(SOME_CRITICAL_CODE, "the 'press' isn't there",
                                            RuntimeTests::CRITICAL);
    auto monitor = start(config());
    ASSERT_TRUE(waitUntil([&] { return !rows().empty(); }, 30s)) << server.log();
    monitor.reset();

    const auto row = rows().front();
    EXPECT_EQ(row[3], "-1");
    const Json::Value document = parse(row[7]);
    EXPECT_EQ(document["System Status"], false);
    ASSERT_EQ(document["messages"].size(), 1u) << row[7];
    EXPECT_EQ(document["messages"][0]["code"], SOME_CRITICAL_CODE);
    // Both single quotes are gone from the stored text, and the rest of the message is kept.
    EXPECT_EQ(document["messages"][0]["messageForUI"], "the press isnt there");
}

// Nothing listens on a free loopback port, so every connection fails. The cycles must still run
// and report the backend's failures, while the loop and diagnosis-read messages stay inactive.
TEST_F(StatusMonitorTest, WithoutADatabaseTheCyclesGoOnAndRaiseTheBackendsMessages) {
    auto c = config();
    c.database.port = testsupport::freeLoopbackPort();
    auto monitor = start(c);
    EXPECT_TRUE(waitUntil(
        [&] {
            return activeMessage(diagnosis, diagnosis::POSTGRES_CONNECT_FAILED) &&
                   activeMessage(diagnosis, diagnosis::POSTGRES_INSERT_FAILED);
        },
        20s));
    EXPECT_FALSE(activeMessage(diagnosis, diagnosis::STATUS_MONITOR_LOOP_FAILED));
    EXPECT_FALSE(activeMessage(diagnosis, diagnosis::STATUS_MONITOR_DIAGNOSIS_READ_FAILED));
}

struct RetentionCase {
    int days;
    // Rows per table that stay: the fresh one (an hour old) with 14 days, none with 0 days.
    std::string remaining;
};

class RetentionTest : public StatusMonitorTest,
                      public testing::WithParamInterface<RetentionCase> {};

// The test builds both tables itself with the monitor's own column definitions, fills each table
// with rows of three ages and lets a cleaner run. lastwrite is microseconds since the Unix epoch,
// computed by the server. With 14 days, the 15-day row must go and two rows stay in each table;
// with 0 days, all three go.
TEST_P(RetentionTest, TheFirstCycleDeletesEveryRowOlderThanTheRetentionTime) {
    auto backend = std::make_unique<PostgresBackend>(
        detailsOf(server),
        PostgresBackend::Environment{Services{nullptr, &diagnosis, &shutdown}, quickTiming()});
    ASSERT_TRUE(backend->connect());
    ASSERT_TRUE(backend->createTableIfNotExists("statustable", StatusMonitor::statusTableColumns,
                                                StatusMonitor::statusTableDataType, ""));
    ASSERT_TRUE(backend->createTableIfNotExists("selfdiagnosisinformation",
                                                StatusMonitor::selfdiagnosisColumns,
                                                StatusMonitor::selfdiagnosisDataType, "id"));
    // Written 15 days, 13 days and an hour ago.
    for (const char* age : {"15 * 86400", "13 * 86400", "3600"}) {
        const std::string lastwrite =
            std::string("((EXTRACT(EPOCH FROM NOW()) - ") + age + ") * 1000000)::bigint";
        server.query("INSERT INTO statustable VALUES ('c', 'm', 'Vantrel', 0, " + lastwrite + ", " +
                     lastwrite + ")");
        // Putting 'id' before the timestamp gives each of the three rows a different id.
        server.query("INSERT INTO selfdiagnosisinformation VALUES ('id' || " + lastwrite +
                     ", '{}', " + lastwrite + ")");
    }

    StatusMonitorClearDatabase::Retention retention;
    retention.retentionTimeInDays = GetParam().days;
    // Constructing the cleaner is enough; no further call is made before the wait on the counts.
    StatusMonitorClearDatabase cleaner(backend.get(), retention,
                                       Services{nullptr, &diagnosis, &shutdown});
    const std::string& expected = GetParam().remaining;
    EXPECT_TRUE(waitUntil(
        [&] {
            return server.scalar("SELECT count(*) FROM statustable") == expected &&
                   server.scalar("SELECT count(*) FROM selfdiagnosisinformation") == expected;
        },
        20s))
        << server.scalar("SELECT count(*) FROM statustable");
    EXPECT_FALSE(activeMessage(diagnosis, diagnosis::RETENTION_CLEANUP_FAILED));
    EXPECT_FALSE(activeMessage(diagnosis, diagnosis::POSTGRES_QUERY_FAILED));
}

INSTANTIATE_TEST_SUITE_P(Days, RetentionTest,
                         testing::Values(RetentionCase{14, "2"}, RetentionCase{0, "0"}),
                         [](const auto& test) { return std::to_string(test.param.days) + "Days"; });

// With a null backend and default retention, the cleaner must raise the cleanup failure with
// exactly this text.
TEST(StatusMonitorClearDatabaseTest, NoDatabaseObjectRaises1701) {
    RuntimeTests diagnosis;
    ShutdownEngine shutdown;
    StatusMonitorClearDatabase cleaner(nullptr, {}, Services{nullptr, &diagnosis, &shutdown});
    EXPECT_TRUE(waitUntil(
        [&] { return activeMessage(diagnosis, diagnosis::RETENTION_CLEANUP_FAILED).has_value(); },
        10s));
    EXPECT_EQ(activeMessage(diagnosis, diagnosis::RETENTION_CLEANUP_FAILED),
              "Database object is null, cannot execute query.");
}
