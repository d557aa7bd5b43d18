// The real binary with the status monitor enabled against a real PostgreSQL server on
// 127.0.0.1: the rows of a healthy service, a database outage and its end as the self-diagnosis
// document shows them, a broker outage in the status column, and a database that accepts
// connections and never answers.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>

#include "support/JsonText.h"
#include "support/MosquittoBroker.h"
#include "support/PostgresServer.h"
#include "support/SelfDiagnosis.h"
#include "support/SettingsBuilder.h"
#include "support/SilentListener.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::parseJson;
using testsupport::PostgresServer;
using testsupport::SettingsBuilder;
using testsupport::SilentListener;
using testsupport::TempDir;
using testsupport::tryParseJson;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

constexpr int BROKER_CONNECTION_LOST = 103;
constexpr int POSTGRES_CONNECT_FAILED = 1601;
constexpr int POSTGRES_QUERY_FAILED = 1602;
constexpr int POSTGRES_INSERT_FAILED = 1604;
constexpr const char* TOPIC = "vantrel/Press1/dc/all";

int64_t nowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A recording that lasts for minutes at the pace of a file import.
std::string longRecording(long lines) {
    std::string text =
        "Date;2024-06-12;\nAxis;X;\nKey;Speed;\nUnit;rpm;\nName;Speed;\nType;int;\n"
        "Description;speed;\nSource;PLC;\n";
    for (long i = 0; i < lines; ++i) {
        text += std::to_string(i / 100) + "." + std::to_string(i % 100 / 10) +
                std::to_string(i % 10) + ";" + std::to_string(i) + ";\n";
    }
    return text;
}

class StatusMonitorEndToEnd : public testing::Test {
  protected:
    StatusMonitorEndToEnd() {
        // The machine's clock check asks timedatectl, which a container without systemd
        // cannot answer; this one reports a synchronised clock, so a healthy service has no
        // message at all.
        writeFile(m_tools.path() + "/timedatectl",
                  "#!/bin/sh\necho 'Local time: x'\necho 'Universal time: x'\necho 'RTC time: "
                  "x'\necho 'Time zone: Etc/UTC'\necho 'System clock synchronized: yes'\necho "
                  "'NTP service: active'\n");
        ::chmod((m_tools.path() + "/timedatectl").c_str(), 0755);
        // A recording that starts now: replayed at its own pace it stays close to the clock,
        // so the writer raises no growing time difference (106, CRITICAL).
        const std::time_t now = std::time(nullptr);
        char start[32];
        std::strftime(start, sizeof(start), "%Y-%m-%d %H.%M.%S.000", std::localtime(&now));
        writeFile(vantrel.importDir() + "Press_" + start + "_long.csv", longRecording(60000));
    }

    void configure(int databasePort) {
        SettingsBuilder builder(vantrel);
        builder.api(apiPort).broker(broker.address()).fileImport("Press1");
        Json::Value& settings = builder.tree();
        settings["expert"]["internalTests"]["thresholdCPUPercentage"] = 1000;
        settings["expert"]["internalTests"]["thresholdMemoryUsageInMB"] = 1000000;
        settings["expert"]["statusmonitor"]["enablestatusmonitor"] = true;
        Json::Value& monitor = settings["statusMonitor"];
        monitor["postgres"]["host"] = "127.0.0.1";
        monitor["postgres"]["port"] = databasePort;
        monitor["postgres"]["password"] = database.password();
        monitor["identifiers"]["customerId"] = "acme";
        monitor["identifiers"]["machineId"] = "m1";
        monitor["writePeriodInSeconds"] = 1;
        // The retention statements run every second too, so an outage shows in 1602 at once.
        monitor["dataRetention"]["clearingPeriod"] = 1;
        builder.write(vantrel);
    }

    // The binary finds the stand-in timedatectl first on its search path.
    void startVantrel() {
        const char* path = std::getenv("PATH");
        const std::string previous = path != nullptr ? path : "/usr/bin:/bin";
        ::setenv("PATH", (m_tools.path() + ":" + previous).c_str(), 1);
        vantrel.start();
        ::setenv("PATH", previous.c_str(), 1);
    }

    std::optional<Json::Value> diagnosisDocument() const {
        return testsupport::diagnosisDocument(apiPort);
    }

    bool diagnosisShows(int code) const { return testsupport::messageActive(apiPort, code); }

    bool diagnosisClear(int code) const {
        const auto codes = testsupport::activeMessageCodes(apiPort);
        return codes && codes->count(code) == 0;
    }

    // status, timeofpolling, id, document of the rows written after `after` (microseconds).
    std::vector<std::vector<std::string>> rowsAfter(int64_t after) const {
        try {
            return database.query(
                "SELECT s.status, s.timeofpolling, d.id, d.selfdiagnosismessage::text FROM "
                "statustable s JOIN selfdiagnosisinformation d ON d.id = 'acme_m1_Vantrel_' || "
                "s.timeofpolling WHERE s.lastwrite > $1::bigint ORDER BY s.timeofpolling",
                {std::to_string(after)});
        } catch (const std::runtime_error&) {
            return {};  // the tables are not there yet
        }
    }

    size_t published(const MqttSubscriber& subscriber) const {
        return subscriber.messagesOn(TOPIC).size();
    }

    TempDir m_tools{"vantrel-tools"};
    MosquittoBroker broker;
    PostgresServer database;
    VantrelProcess vantrel;
    int apiPort = testsupport::freeLoopbackPort();
};

}  // namespace

TEST_F(StatusMonitorEndToEnd, RowsFollowTheServiceThroughDatabaseAndBrokerOutages) {
    configure(database.port());
    MqttSubscriber subscriber(broker, TOPIC);
    startVantrel();

    // A healthy service: status 0 and an empty document under customer_machine_Vantrel_<time>.
    std::vector<std::string> healthy;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& row : rowsAfter(0)) {
                const auto document = tryParseJson(row[3]);
                if (row[0] == "0" && document && (*document)["System Status"] == true &&
                    (*document)["messages"].empty()) {
                    healthy = row;
                    return true;
                }
            }
            return false;
        },
        90s))
        << vantrel.logText() << "\n"
        << (diagnosisDocument() ? diagnosisDocument()->toStyledString() : "");
    EXPECT_EQ(healthy[2], "acme_m1_Vantrel_" + healthy[1]);
    ASSERT_TRUE(subscriber.waitForMessages(TOPIC, 1, 60s)) << vantrel.logText();

    // The database goes away: 1601, and every cycle's statements and inserts fail.
    database.stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return diagnosisShows(POSTGRES_CONNECT_FAILED); }, 30s))
        << vantrel.logText();
    const auto raisedAfter = std::chrono::steady_clock::now() - stopped;
    EXPECT_TRUE(waitUntil(
        [&] {
            return diagnosisShows(POSTGRES_QUERY_FAILED) && diagnosisShows(POSTGRES_INSERT_FAILED);
        },
        30s));
    // The service goes on publishing meanwhile.
    const size_t before = published(subscriber);
    EXPECT_TRUE(waitUntil([&] { return published(subscriber) > before; }, 30s));
    EXPECT_TRUE(vantrel.running());

    // Back again: 1601 goes and rows resume.
    database.start();
    const auto restarted = std::chrono::steady_clock::now();
    const int64_t restartedMicros = nowMicros();
    ASSERT_TRUE(waitUntil([&] { return diagnosisClear(POSTGRES_CONNECT_FAILED); }, 30s))
        << vantrel.logText();
    const auto clearedAfter = std::chrono::steady_clock::now() - restarted;
    EXPECT_TRUE(waitUntil([&] { return !rowsAfter(restartedMicros).empty(); }, 30s));
    std::cout << "[ figures  ] 1601 shown "
              << std::chrono::milliseconds(
                     std::chrono::duration_cast<std::chrono::milliseconds>(raisedAfter))
                     .count()
              << " ms after the server stopped, gone "
              << std::chrono::duration_cast<std::chrono::milliseconds>(clearedAfter).count()
              << " ms after it was back" << std::endl;

    // The broker goes away: its CRITICAL message turns the status column to -1.
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return diagnosisShows(BROKER_CONNECTION_LOST); }, 60s))
        << vantrel.logText();
    const int64_t brokerLostMicros = nowMicros();
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto rows = rowsAfter(brokerLostMicros);
            return std::any_of(rows.begin(), rows.end(), [](const auto& row) {
                return row[0] == "-1" && parseJson(row[3])["System Status"] == false;
            });
        },
        30s));

    vantrel.signal(SIGTERM);
    EXPECT_EQ(vantrel.waitForExit(60s), 0);
    const std::string log = vantrel.logText();
    EXPECT_NE(log.find("StatusMonitor destructor called, resources cleaned up."),
              std::string::npos);
    EXPECT_NE(log.find("PostgresBackend destructor called, resources cleaned up."),
              std::string::npos);
    EXPECT_EQ(log.find(database.password()), std::string::npos);
}

TEST_F(StatusMonitorEndToEnd, ADatabaseThatNeverAnswersStallsNeitherDataNorShutdown) {
    SilentListener silent;
    configure(silent.port());
    MqttSubscriber subscriber(broker, TOPIC);
    startVantrel();
    ASSERT_TRUE(subscriber.waitForMessages(TOPIC, 1, 60s)) << vantrel.logText();
    ASSERT_TRUE(waitUntil([&] { return diagnosisShows(POSTGRES_CONNECT_FAILED); }, 60s))
        << vantrel.logText();
    const size_t before = published(subscriber);
    EXPECT_TRUE(waitUntil([&] { return published(subscriber) > before; }, 30s));

    const auto signalled = std::chrono::steady_clock::now();
    vantrel.signal(SIGTERM);
    ASSERT_EQ(vantrel.waitForExit(60s), 0) << vantrel.logText();
    const auto shutdown = std::chrono::steady_clock::now() - signalled;
    std::cout << "[ figures  ] shutdown with a silent database took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(shutdown).count() << " ms"
              << std::endl;
    EXPECT_LT(shutdown, 2s);
}
