// The real binary reads a node-opcua server and publishes to a real broker, through server
// outages, pauses and logins.
#include <gtest/gtest.h>

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <thread>

#include "app/OpcuaEndToEndFixture.h"
#include "opcua/Certificate.h"
#include "opcua/Client.h"
#include "support/PrometheusText.h"

using namespace std::chrono_literals;
using opcuatest::allChannelSamples;
using opcuatest::isMarker;
using opcuatest::loggedTimes;
using opcuatest::opcNode;
using opcuatest::OpcuaEndToEnd;
using opcuatest::parseJson;
using opcuatest::Samples;
using testsupport::MqttSubscriber;
using testsupport::occurrences;
using testsupport::readFile;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

const opcua::CertificateAndKey& observerCertificate() {
    static const opcua::CertificateAndKey certificate = [] {
        opcua::CertificateOptions options;
        options.subject = {"C=DE", "O=Vantrel", "CN=observer@localhost"};
        options.subjectAltNames = {"URI:urn:vantrel:observer"};
        return opcua::createCertificate(options);
    }();
    return certificate;
}

// Sessions the server holds besides the observer's own.
uint32_t sessionsBesidesObserver(const opcuatest::NodeOpcuaPeer& peer) {
    opcua::ClientConfig config;
    config.certificate = observerCertificate().certificate;
    opcua::Client observer(config);
    observer.connect(peer.url());
    const auto count = observer.readValue(opcua::NodeId(2, "Peer.SessionCount"));
    observer.disconnect();
    return *count.value.get<uint32_t>() - 1;
}

class OpcuaEndToEndModes : public OpcuaEndToEnd, public testing::WithParamInterface<bool> {};

TEST_P(OpcuaEndToEndModes, SixNodesReachTheBrokerInPacketsOfFiftySamples) {
    const bool allChannel = GetParam();
    startPeer();
    writeSettings(peer->url(),
                  {opcNode("Speed", "ns=2;s=Machine.Speed"), opcNode("Count", "Machine.Count"),
                   opcNode("Running", "Machine.Running"), opcNode("Name", "Machine.Name"),
                   opcNode("Started", "Machine.Started"), opcNode("SpeedToo", "Machine.Speed")},
                  10, allChannel);
    MqttSubscriber live(broker, "vantrel/Press/#");
    vantrel.start();

    const std::vector<std::string> keys = {"Speed", "Count",   "Running",
                                           "Name",  "Started", "SpeedToo"};
    const std::vector<std::string> expected = {"12.5", "-42", "1", "Press 4", "", "12.5"};
    if (allChannel) {
        ASSERT_TRUE(live.waitForMessages("vantrel/Press/dc/all", 2, 60s)) << vantrel.logText();
        for (const auto& message : live.messagesOn("vantrel/Press/dc/all")) {
            const Json::Value body = parseJson(message.payload)["body"];
            EXPECT_EQ(body["timestamp"].size(), 50u);
            ASSERT_EQ(body["dataValues"].size(), 6u);
            for (Json::ArrayIndex c = 0; c < 6; ++c) {
                EXPECT_EQ(body["dataValues"][c]["key"].asString(), keys[c]);
            }
        }
        const Samples samples = allChannelSamples(live, "vantrel/Press/dc/all");
        // The first sample is taken while connecting; the server's values from then on.
        for (std::size_t i = 1; i < samples.stamps.size(); ++i) {
            for (std::size_t c = 0; c < 6; ++c) {
                if (c == 4) continue;
                if (c == 3) {
                    EXPECT_EQ(samples.values[c][i], expected[c]) << i;
                } else {
                    EXPECT_EQ(std::stod(samples.values[c][i]), std::stod(expected[c])) << c;
                }
            }
            // The DateTime channel keeps what it held: never a value of the server.
            EXPECT_TRUE(samples.values[4][i] == samples.values[4][0]) << samples.values[4][i];
        }
    } else {
        for (const auto& key : keys) {
            ASSERT_TRUE(live.waitForMessages("vantrel/Press/dc/" + key, 2, 60s))
                << key << vantrel.logText();
        }
        for (std::size_t c = 0; c < keys.size(); ++c) {
            if (c == 4) continue;
            for (const auto& message : live.messagesOn("vantrel/Press/dc/" + keys[c])) {
                const Json::Value values =
                    parseJson(message.payload)["body"]["dataValues"]["value"];
                EXPECT_EQ(values.size(), 50u);
                for (Json::ArrayIndex i = 1; i < values.size(); ++i) {
                    if (c == 3) {
                        EXPECT_EQ(values[i].asString(), expected[c]);
                    } else {
                        EXPECT_EQ(std::stod(values[i].asString()), std::stod(expected[c])) << c;
                    }
                }
            }
        }
        EXPECT_TRUE(live.messagesOn("vantrel/Press/dc/all").empty());
    }
    EXPECT_GE(live.messagesOn("vantrel/Press/dd").size(), 1u);
    const Json::Value description =
        parseJson(live.messagesOn("vantrel/Press/dd")[0].payload)["body"]["channelDescriptions"];
    EXPECT_EQ(description.size(), 6u);
    EXPECT_NE(vantrel.logText().find("OPC channel 'Started' (Machine.Started) is not stored: "
                                     "values of type DateTime are not supported"),
              std::string::npos);
    EXPECT_EQ(occurrences(vantrel.logText(), "OPC channel 'Started'"), 1u);  // logged once
    stopService();
    EXPECT_EQ(sessionsBesidesObserver(*peer), 0u);  // closed at the end
}

INSTANTIATE_TEST_SUITE_P(Modes, OpcuaEndToEndModes, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                             return mode.param ? std::string("AllChannel")
                                               : std::string("PerChannel");
                         });

TEST_F(OpcuaEndToEnd, ServerStoppedAndStartedTenTimes) {
    startPeer();
    writeSettings(peer->url(),
                  {opcNode("Speed", "Machine.Speed"), opcNode("Count", "Machine.Count")}, 10);
    MqttSubscriber live(broker, "vantrel/Press/dc/all");
    vantrel.start();
    ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, 60s)) << vantrel.logText();

    for (std::size_t round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        peer->kill();
        std::this_thread::sleep_for(1500ms);
        peer->start();
        const int64_t back = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        ASSERT_TRUE(waitUntil([&] { return connections() == round + 1; }, 60s))
            << vantrel.logText();
        // For the record: the retry comes at most 3 s after the outage began.
        std::cout << "round " << round << ": reading again "
                  << loggedTimes(vantrel.logText(), "OPCUASource 0 connected to").back() - back
                  << " ms after the server was back\n";
        EXPECT_LE(sessionsBesidesObserver(*peer), 1u);
        std::this_thread::sleep_for(1s);  // a second of the server's values
    }
    // Let the last packet out.
    const std::size_t before = live.messagesOn("vantrel/Press/dc/all").size();
    ASSERT_TRUE(live.waitForMessages("vantrel/Press/dc/all", before + 1, 60s));
    stopService();

    expectAttemptsThreeSecondsApart();
    EXPECT_GE(occurrences(vantrel.logText(), "OPC read of source 0 failed"), 10u);
    const Samples samples = allChannelSamples(live, "vantrel/Press/dc/all");
    std::size_t markers = 0;
    std::size_t values = 0;
    for (std::size_t i = 0; i < samples.stamps.size(); ++i) {
        if (isMarker(samples.values[0][i])) {
            ++markers;
            EXPECT_TRUE(isMarker(samples.values[1][i]));
        } else {
            ++values;
            EXPECT_EQ(std::stod(samples.values[0][i]), 12.5);
            EXPECT_EQ(std::stod(samples.values[1][i]), -42.0);
        }
        // One sample every 100 ms throughout: the outages do not stall the sampling.
        if (i > 0) {
            EXPECT_LT(samples.stamps[i] - samples.stamps[i - 1], 1000000) << i;
        }
    }
    EXPECT_GE(markers, 10u * 10);  // at least a second of markers per outage
    EXPECT_GE(values, 10u * 10);
}

TEST_F(OpcuaEndToEnd, ServerPausedTenTimesKeepsOneSession) {
    startPeer();
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    vantrel.start();
    ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, 60s)) << vantrel.logText();
    EXPECT_EQ(sessionsBesidesObserver(*peer), 1u);

    for (std::size_t round = 1; round <= 10; ++round) {
        SCOPED_TRACE(round);
        peer->pause();
        std::this_thread::sleep_for(4s);  // beyond the 3 s request timeout
        peer->resume();
        ASSERT_TRUE(waitUntil([&] { return connections() == round + 1; }, 60s))
            << vantrel.logText();
        EXPECT_EQ(sessionsBesidesObserver(*peer), 1u);
    }
    stopService();
    EXPECT_EQ(sessionsBesidesObserver(*peer), 0u);
    expectAttemptsThreeSecondsApart();
}

TEST_F(OpcuaEndToEnd, OneHertzAgainstATwoSecondSessionTimeoutKeepsReading) {
    startPeer({"--max-session-timeout", "2000"});
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 1);
    MqttSubscriber live(broker, "vantrel/Press/dc/all");
    vantrel.start();
    ASSERT_TRUE(live.waitForMessages("vantrel/Press/dc/all", 2, 60s)) << vantrel.logText();
    stopService();
    const Samples samples = allChannelSamples(live, "vantrel/Press/dc/all");
    ASSERT_GE(samples.stamps.size(), 10u);
    for (std::size_t i = 1; i < samples.stamps.size(); ++i) {
        EXPECT_EQ(std::stod(samples.values[0][i]), 12.5) << i;
    }
    EXPECT_EQ(occurrences(vantrel.logText(), "OPC read of source"), 0u);
    EXPECT_EQ(connections(), 1u);
}

// What the API of the service shows of its source "Press" (index 0).
class ApiView {
  public:
    explicit ApiView(const VantrelProcess& vantrel)
        : m_port(parseJson(readFile(
              vantrel.settingsFile()))["expert"]["restFullService"]["restServicePort"]
                     .asInt()) {}

    std::optional<double> metric(const std::string& name) const {
        const auto result = client().Get("/metrics");
        if (!result || result->status != 200) return std::nullopt;
        std::vector<std::string> problems;
        const auto parsed = testsupport::parseExposition(result->body, problems);
        return parsed.value(name, {{"source", "Press"}, {"index", "0"}});
    }

    Json::Value sourceStatus() const {
        const auto result = client().Get("/api/status/source");
        if (!result || result->status != 200) return Json::Value(Json::objectValue);
        const Json::Value document = parseJson(result->body)["Source::0"];
        // A source not found in the document is an empty member.
        return document.isObject() ? document : Json::Value(Json::objectValue);
    }

  private:
    httplib::Client client() const {
        httplib::Client http("127.0.0.1", m_port);
        http.set_connection_timeout(5);
        http.set_read_timeout(10);
        return http;
    }
    int m_port;
};

// A killed server: the source shows as not connected in /metrics and its status document, its
// placeholder samples are counted apart from read ones, and the log says once which source
// cannot reach which address and why.
TEST_F(OpcuaEndToEnd, AKilledServerShowsAsNotConnectedAndItsPlaceholdersAreNotRead) {
    startPeer();
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    vantrel.start();
    ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, 60s)) << vantrel.logText();
    const ApiView api(vantrel);
    ASSERT_TRUE(
        waitUntil([&] { return api.metric("vantrel_source_samples_read_total") > 10; }, 60s))
        << vantrel.logText();
    EXPECT_EQ(api.metric("vantrel_source_connected"), 1);
    EXPECT_EQ(api.sourceStatus()["Connection"], "connected");

    peer->kill();
    ASSERT_TRUE(waitUntil([&] { return api.metric("vantrel_source_connected") == 0; }, 30s))
        << vantrel.logText();
    EXPECT_EQ(api.sourceStatus()["Connection"], "not connected");
    const double read = api.metric("vantrel_source_samples_read_total").value_or(-1);
    const double placeholders = api.metric("vantrel_source_placeholder_samples_total").value_or(-1);
    std::this_thread::sleep_for(7s);  // two more connection attempts
    EXPECT_EQ(api.metric("vantrel_source_samples_read_total"), read);
    EXPECT_GE(api.metric("vantrel_source_placeholder_samples_total").value_or(0),
              placeholders + 50);
    EXPECT_EQ(api.metric("vantrel_source_connected"), 0);
    const Json::Value status = api.sourceStatus();
    EXPECT_NE(status["Connection error"].asString().find("Connection refused"), std::string::npos)
        << status.toStyledString();
    EXPECT_GE(std::stoi(status["Failed connection attempts"].asString()), 2);

    const std::string log = vantrel.logText();
    const std::string failure =
        "Could not connect to OPC Server of source 'Press' (index 0) at " + peer->url() +
        ": cannot connect to 127.0.0.1:" + std::to_string(peer->port()) + " (Connection refused)";
    EXPECT_EQ(occurrences(log, failure), 1u) << log;
    EXPECT_EQ(occurrences(log, "check your OpcAddress and your credentials"), 0u);

    peer->start();
    EXPECT_TRUE(waitUntil([&] { return api.metric("vantrel_source_connected") == 1; }, 30s))
        << vantrel.logText();
    EXPECT_TRUE(waitUntil(
        [&] { return api.metric("vantrel_source_samples_read_total").value_or(0) > read; }, 30s));
    EXPECT_EQ(api.sourceStatus()["Connection"], "connected");
    stopService();
}

TEST_F(OpcuaEndToEnd, CredentialsInTheAddressLogInAndAWrongPasswordIsRetriedEveryThreeSeconds) {
    startPeer({"--user", "operator:Secret-42"});
    const std::string port = std::to_string(peer->port());
    writeSettings("opc.tcp://operator:Secret-42@127.0.0.1:" + port,
                  {opcNode("Speed", "Machine.Speed")}, 10);
    vantrel.start();
    ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, 60s)) << vantrel.logText();
    stopService();

    VantrelProcess wrong;
    const std::string settings = readFile(vantrel.settingsFile());
    std::string changed = settings;
    changed.replace(changed.find("Secret-42"), 9, "secret-42");
    writeFile(wrong.settingsFile(), changed);
    wrong.start();
    ASSERT_TRUE(wrong.waitForLog("Could not connect to OPC Server", 60s));
    // The log names a repeated failure once a minute; the source's document counts every one.
    const ApiView api(wrong);
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> seen;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = api.sourceStatus()["Failed connection attempts"].asString();
        const int attempts = text.empty() ? 0 : std::stoi(text);
        if (attempts > 0 && (seen.empty() || seen.back().first != attempts)) {
            seen.emplace_back(attempts, std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(100ms);
    }
    wrong.signal(SIGTERM);
    EXPECT_EQ(wrong.waitForExit(60s), 0);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), 4u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].first, seen[i - 1].first + 1);
        EXPECT_GE(seen[i].second - seen[i - 1].second, 2700ms);
    }
    EXPECT_EQ(occurrences(wrong.logText(), "Could not connect to OPC Server"), 1u);
    for (const auto* log : {&vantrel, &wrong}) {
        EXPECT_EQ(occurrences(log->logText(), "Secret-42"), 0u);
        EXPECT_EQ(occurrences(log->logText(), "secret-42"), 0u);
    }
}

}  // namespace
