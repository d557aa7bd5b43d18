// The real binary publishes to mosquitto brokers that take TLS connections with a login or a
// client certificate and allow the service's own topics only (an ACL). It tells why a broker
// refuses it, keeps what it cannot publish, and keeps its state topic true through stops and
// crashes. The certificates are made by the test with the openssl command line, the passwords
// with mosquitto_passwd; recordings are those of support/ReplayedRecording.h.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "support/CertificateAuthority.h"
#include "support/MosquittoBroker.h"
#include "support/ReplayedRecording.h"
#include "support/SelfDiagnosis.h"
#include "support/SettingsBuilder.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::Arrivals;
using testsupport::BrokerCertificates;
using testsupport::BrokerOptions;
using testsupport::BrokerTls;
using testsupport::CertificateAuthority;
using testsupport::endMarks;
using testsupport::linesOf;
using testsupport::missing;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::parseJson;
using testsupport::readFile;
using testsupport::Recording;
using testsupport::SettingsBuilder;
using testsupport::strays;
using testsupport::SubscriberOptions;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

constexpr const char* USER = "vantrel";
constexpr const char* PASSWORD = "Br0ker-Pa55";
constexpr const char* KEY_PASSWORD = "K3y-Pa55";
constexpr const char* STATE_TOPIC = "vantrel/Press1/state";
constexpr const char* CHANNELS[] = {"Speed", "T001"};
// The service may write below its source's topics only; the test's collector reads them.
constexpr const char* ACL =
    "user vantrel\ntopic write vantrel/Press1/#\n"
    "user collector\ntopic read vantrel/#\ntopic readwrite vantrel-test/#\n";

class SecuredBrokerEndToEnd : public testing::Test {
  protected:
    // Made once for all tests: openssl takes its time.
    static void SetUpTestSuite() {
        try {
            certificates = new BrokerCertificates(USER, KEY_PASSWORD);
        } catch (const std::exception& e) {
            certificatesError = e.what();
        }
    }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);  // the start times in the recordings' names
        ASSERT_NE(certificates, nullptr) << certificatesError;
    }
    void TearDown() override { ::unsetenv("TZ"); }

    static BrokerOptions securedBroker(const CertificateAuthority::Issued& server,
                                       bool requireCertificate = false) {
        BrokerOptions options;
        options.user = USER;
        options.password = PASSWORD;
        options.moreUsers = {{"collector", "c0llect"}};
        options.acl = ACL;
        options.tls = BrokerTls{certificates->ca.certificate(), server.certificate, server.key,
                                requireCertificate};
        return options;
    }

    static SubscriberOptions collector(bool mqtt5 = false) {
        SubscriberOptions options;
        options.user = "collector";
        options.password = "c0llect";
        options.mqtt5 = mqtt5;
        return options;
    }

    // The members of processing.sinks.mqttWriter for a TLS connection with the login.
    static Json::Value tlsLogin(const MosquittoBroker& broker) {
        Json::Value mqtt;
        mqtt["mqttAddress"] = broker.tlsAddress();
        mqtt["mqttCaFile"] = certificates->ca.certificate();
        mqtt["mqttUserName"] = USER;
        mqtt["mqttPasswort"] = PASSWORD;
        return mqtt;
    }

    // The template's settings with the writer's members replaced and one FILEIMPORT source
    // "Press1" replaying the recording.
    static void prepare(VantrelProcess& vantrel, const Recording& recording,
                        const Json::Value& mqttMembers) {
        SettingsBuilder(vantrel)
            .mqtt(mqttMembers)
            .api(testsupport::freeLoopbackPort())
            .fileImport("Press1")
            .write(vantrel);
        writeFile(vantrel.importDir() + recording.fileName(), recording.text());
    }

    static bool connectFailedActive(const VantrelProcess& vantrel) {
        // The settings file may be being rewritten.
        const auto settings = testsupport::tryParseJson(readFile(vantrel.settingsFile()));
        if (!settings) return false;
        const int port = (*settings)["expert"]["restFullService"]["restServicePort"].asInt();
        return port != 0 && testsupport::messageActive(port, 102);
    }

    static void stop(VantrelProcess& vantrel) {
        vantrel.signal(SIGTERM);
        EXPECT_EQ(vantrel.waitForExit(60s), 0) << vantrel.logText();
    }

    static Json::Value lastState(const MqttSubscriber& subscriber) {
        const auto states = subscriber.messagesOn(STATE_TOPIC);
        return states.empty() ? Json::Value() : parseJson(states.back().payload);
    }

    // Every line and the end-of-file sample of every channel arrived.
    static bool complete(Arrivals& arrivals, const Recording& recording) {
        arrivals.update();
        for (const char* channel : CHANNELS) {
            if (linesOf(arrivals, recording, channel).size() <
                    static_cast<size_t>(recording.lines) ||
                endMarks(arrivals, channel).empty()) {
                return false;
            }
        }
        return true;
    }

    static void expectEveryLine(const Arrivals& arrivals, const Recording& recording) {
        for (const char* channel : CHANNELS) {
            EXPECT_EQ(missing(linesOf(arrivals, recording, channel), 0, recording.lines), "")
                << channel;
            EXPECT_FALSE(endMarks(arrivals, channel).empty()) << channel;
        }
        EXPECT_EQ(strays(arrivals, {recording}), "");
    }

    static BrokerCertificates* certificates;
    static std::string certificatesError;
};

BrokerCertificates* SecuredBrokerEndToEnd::certificates = nullptr;
std::string SecuredBrokerEndToEnd::certificatesError;

// Parameter: all-channel mode or per-channel mode.
class SecuredBrokerModes : public SecuredBrokerEndToEnd,
                           public testing::WithParamInterface<bool> {};

// The payload with the time of the end-of-file sample (the last timestamp of a message, the
// wall clock when the replay read the end) replaced, as it differs from run to run.
std::string withoutEndOfFileTime(std::string payload, const Recording& recording) {
    const size_t list = payload.find("\"timestamp\": [");
    const size_t end = list == std::string::npos ? list : payload.find(']', list);
    if (end == std::string::npos) return payload;
    const size_t last = payload.find_last_of("[,", end) + 1;
    const int64_t stamp = std::stoll(payload.substr(last, end - last));
    if (!recording.lineOf(stamp)) payload.replace(last, end - last, "END-OF-FILE-TIME");
    return payload;
}

// The payloads of the source's description and data topics, per topic in the order they came.
std::map<std::string, std::vector<std::string>> dataPayloads(const MqttSubscriber& subscriber,
                                                             const Recording& recording) {
    std::map<std::string, std::vector<std::string>> payloads;
    for (const auto& message : subscriber.messages()) {
        if (message.topic.rfind("vantrel/Press1/d", 0) == 0) {
            payloads[message.topic].push_back(withoutEndOfFileTime(message.payload, recording));
        }
    }
    return payloads;
}

// Where two runs' payloads part ("" when they do not).
std::string firstDifference(const std::map<std::string, std::vector<std::string>>& run,
                            const std::map<std::string, std::vector<std::string>>& reference) {
    for (const auto& [topic, payloads] : reference) {
        const auto found = run.find(topic);
        if (found == run.end()) return "no message on " + topic;
        for (size_t i = 0; i < std::min(payloads.size(), found->second.size()); ++i) {
            const std::string& mine = found->second[i];
            if (payloads[i] != mine) {
                const auto at = static_cast<size_t>(
                    std::mismatch(mine.begin(), mine.end(), payloads[i].begin(), payloads[i].end())
                        .first -
                    mine.begin());
                const size_t from = at > 100 ? at - 100 : 0;
                return topic + " message " + std::to_string(i) + " from byte " +
                       std::to_string(at) + ":\n  ..." + mine.substr(from, 200) +
                       "\nwhere the plain run had\n  ..." + payloads[i].substr(from, 200);
            }
        }
        if (payloads.size() != found->second.size()) {
            return topic + ": " + std::to_string(found->second.size()) + " messages, " +
                   std::to_string(payloads.size()) + " in the plain run";
        }
    }
    return run.size() == reference.size() ? "" : "messages on other topics";
}

}  // namespace

// One recording replayed three times at once: over plain TCP, over TLS with a login, and over
// TLS with a login in MQTT 5. The two TLS runs deliver byte for byte what the plain run does
// (but for the time the end-of-file sample was read), and every MQTT 5 message carries the
// content type.
TEST_P(SecuredBrokerModes, TlsRunsDeliverTheBytesOfAPlainRun) {
    const Recording recording{8, 699};  // a full packet and the rest with the end-of-file mark
    struct Run {
        const char* name;
        std::unique_ptr<MosquittoBroker> broker;
        std::unique_ptr<MqttSubscriber> subscriber;
        std::unique_ptr<Arrivals> arrivals;
        VantrelProcess vantrel;
    };
    Run runs[3];
    runs[0].name = "plain";
    runs[0].broker = std::make_unique<MosquittoBroker>();
    runs[0].subscriber = std::make_unique<MqttSubscriber>(*runs[0].broker, "vantrel/Press1/#");
    Json::Value plain;
    plain["mqttAddress"] = runs[0].broker->address();
    for (int version : {4, 5}) {
        Run& run = runs[version - 3];
        run.name = version == 4 ? "TLS" : "TLS, MQTT 5";
        run.broker = std::make_unique<MosquittoBroker>(securedBroker(certificates->server));
        run.subscriber = std::make_unique<MqttSubscriber>(*run.broker, "vantrel/Press1/#",
                                                          collector(version == 5));
    }
    for (Run& run : runs) {
        Json::Value mqtt = run.broker->tlsPort() == 0 ? plain : tlsLogin(*run.broker);
        mqtt["allChannel"] = GetParam();
        if (std::string(run.name) == "TLS, MQTT 5") mqtt["mqttVersion"] = 5;
        prepare(run.vantrel, recording, mqtt);
        run.arrivals = std::make_unique<Arrivals>(*run.subscriber);
        run.vantrel.start();
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.name);
        ASSERT_TRUE(waitUntil([&] { return complete(*run.arrivals, recording); }, 120s))
            << run.vantrel.logText() << run.broker->log();
        expectEveryLine(*run.arrivals, recording);
    }

    const auto reference = dataPayloads(*runs[0].subscriber, recording);
    const std::string firstData = GetParam() ? "vantrel/Press1/dc/all" : "vantrel/Press1/dc/Speed";
    ASSERT_EQ(reference.count(firstData), 1u);
    EXPECT_EQ(reference.at(firstData).size(), 2u);  // two packets
    for (const int tls : {1, 2}) {
        SCOPED_TRACE(runs[tls].name);
        EXPECT_EQ(firstDifference(dataPayloads(*runs[tls].subscriber, recording), reference), "");
        EXPECT_EQ(runs[tls].vantrel.logText().find(PASSWORD), std::string::npos);
    }
    for (const auto& message : runs[2].subscriber->messages()) {
        if (message.topic.rfind("vantrel/Press1/", 0) != 0) continue;
        EXPECT_EQ(message.contentType, "application/json") << message.topic;
    }
    for (Run& run : runs) {
        stop(run.vantrel);
    }
}

INSTANTIATE_TEST_SUITE_P(SecuredBroker, SecuredBrokerModes, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& mode) {
                             return mode.param ? std::string("AllChannel")
                                               : std::string("PerChannel");
                         });

// A broker that requires a client certificate refuses the service without one: message 102,
// the log says why, and the replay waits in the store. Given the certificate (its key
// encrypted) and started again, the service delivers every line.
TEST_F(SecuredBrokerEndToEnd, AClientCertificateIsRequiredAndNothingWaitsInVainForIt) {
    const Recording recording{8, 699};
    MosquittoBroker broker(securedBroker(certificates->server, true));
    MqttSubscriber subscriber(broker, "vantrel/Press1/#", collector());
    Arrivals arrivals(subscriber);
    VantrelProcess vantrel;
    Json::Value mqtt;
    mqtt["mqttAddress"] = broker.tlsAddress();
    mqtt["mqttCaFile"] = certificates->ca.certificate();
    prepare(vantrel, recording, mqtt);
    vantrel.start();

    EXPECT_TRUE(vantrel.waitForLog(
        "failed to connect to broker " + broker.tlsAddress() +
            " for processing thread 0: the broker closed the connection without answering the "
            "CONNECT; a broker that requires a client certificate does so when none is given",
        30s))
        << vantrel.logText();
    EXPECT_TRUE(waitUntil([&] { return connectFailedActive(vantrel); }, 30s));
    ASSERT_TRUE(vantrel.waitForLog("All files are processed", 60s)) << vantrel.logText();
    stop(vantrel);
    EXPECT_NE(vantrel.logText().find("samples of source Press1 kept in the store"),
              std::string::npos)
        << vantrel.logText();
    arrivals.update();
    EXPECT_EQ(arrivals.messages(), 0u);

    // The files of the certificate are given; the recording was replayed already.
    Json::Value settings = parseJson(readFile(vantrel.settingsFile()));
    Json::Value& writer = settings["processing"]["sinks"]["mqttWriter"];
    writer["mqttCertFile"] = certificates->client.certificate;
    writer["mqttKeyFile"] = certificates->client.key;
    writer["mqttKeyPassword"] = KEY_PASSWORD;
    writeFile(vantrel.settingsFile(), settings.toStyledString());
    boost::filesystem::remove(vantrel.importDir() + recording.fileName());
    vantrel.start();
    EXPECT_TRUE(waitUntil([&] { return complete(arrivals, recording); }, 60s)) << vantrel.logText();
    expectEveryLine(arrivals, recording);
    EXPECT_EQ(vantrel.logText().find(KEY_PASSWORD), std::string::npos);
    stop(vantrel);
}

// A broker the service must not trust is refused, each for its own reason in the log. Told not
// to check the broker, the service connects to the one with another host name, and warns.
TEST_F(SecuredBrokerEndToEnd, AnUntrustedBrokerIsRefusedWithItsOwnReason) {
    const Recording recording{8, 99};
    struct Case {
        const char* title;
        const CertificateAuthority::Issued* server;
        const char* reason;
    };
    const Case cases[] = {
        {"certificate from another CA", &certificates->foreign,
         "TLS: the broker's certificate is not accepted: unknown CA"},
        {"certificate for another host name", &certificates->otherHost,
         "TLS: the broker's certificate is not made out for 127.0.0.1 (host name check failed)"},
        {"expired certificate", &certificates->expired,
         "TLS: the broker's certificate is not accepted: certificate expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        MosquittoBroker broker(securedBroker(*c.server));
        VantrelProcess vantrel;
        prepare(vantrel, recording, tlsLogin(broker));
        vantrel.start();
        EXPECT_TRUE(vantrel.waitForLog("failed to connect to broker " + broker.tlsAddress() +
                                           " for processing thread 0: " + c.reason,
                                       30s))
            << vantrel.logText();
        EXPECT_TRUE(waitUntil([&] { return connectFailedActive(vantrel); }, 30s));
        EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
        stop(vantrel);
    }

    MosquittoBroker broker(securedBroker(certificates->otherHost));
    MqttSubscriber subscriber(broker, "vantrel/Press1/#", collector());
    Arrivals arrivals(subscriber);
    VantrelProcess vantrel;
    Json::Value mqtt = tlsLogin(broker);
    mqtt["mqttVerifyServer"] = false;
    prepare(vantrel, recording, mqtt);
    vantrel.start();
    EXPECT_TRUE(waitUntil([&] { return complete(arrivals, recording); }, 60s)) << vantrel.logText();
    EXPECT_NE(vantrel.logText().find("mqttVerifyServer is false: the broker's certificate and "
                                     "host name are not checked"),
              std::string::npos);
    stop(vantrel);
}

// Over TLS the store holds what the service reads while the broker is away for 30 s, and
// drains it once the broker is back: every sample arrives.
TEST_F(SecuredBrokerEndToEnd, ABrokerOutageOf30SecondsOverTlsLosesNoSample) {
    const Recording recording{8, 5999};  // a minute of replay
    BrokerOptions options = securedBroker(certificates->server);
    options.persistence = true;  // what the broker took reaches the collector after a restart
    MosquittoBroker broker(options);
    SubscriberOptions collecting = collector();
    collecting.clientId = "vantrel-e2e-collector";
    collecting.persistentSession = true;
    MqttSubscriber subscriber(broker, "vantrel/Press1/#", collecting);
    Arrivals arrivals(subscriber);
    VantrelProcess vantrel;
    prepare(vantrel, recording, tlsLogin(broker));
    vantrel.start();
    ASSERT_TRUE(waitUntil(
        [&] {
            arrivals.update();
            return linesOf(arrivals, recording, "Speed").size() >= 1000;
        },
        90s))
        << vantrel.logText();

    broker.stop();
    std::this_thread::sleep_for(30s);
    ASSERT_EQ(vantrel.logText().find("All files are processed"), std::string::npos)
        << "the replay was over before the broker came back";
    broker.start();
    EXPECT_TRUE(waitUntil([&] { return complete(arrivals, recording); }, 240s))
        << vantrel.logText();
    expectEveryLine(arrivals, recording);
    EXPECT_EQ(vantrel.logText().find("are lost"), std::string::npos);
    stop(vantrel);
}

// The state topic: "online" after the start, "offline" after SIGTERM from the service itself,
// and "offline" after kill -9 from the broker, which publishes the service's Last Will.
TEST_F(SecuredBrokerEndToEnd, TheStateTopicTellsSubscribersWhetherTheServiceIsThere) {
    const Recording recording{8, 99};
    MosquittoBroker broker(securedBroker(certificates->server));
    MqttSubscriber subscriber(broker, STATE_TOPIC, collector());
    VantrelProcess vantrel;
    prepare(vantrel, recording, tlsLogin(broker));

    vantrel.start();
    ASSERT_TRUE(waitUntil([&] { return lastState(subscriber)["state"] == "online"; }, 30s))
        << vantrel.logText();
    const int64_t firstStart = lastState(subscriber)["since"].asInt64();
    EXPECT_FALSE(lastState(subscriber)["version"].asString().empty());
    stop(vantrel);
    ASSERT_TRUE(waitUntil([&] { return lastState(subscriber)["state"] == "offline"; }, 30s));
    EXPECT_EQ(lastState(subscriber)["reason"], "stopped");

    vantrel.start();
    ASSERT_TRUE(waitUntil([&] { return lastState(subscriber)["state"] == "online"; }, 30s));
    EXPECT_GT(lastState(subscriber)["since"].asInt64(), firstStart);
    vantrel.signal(SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !vantrel.running(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return lastState(subscriber)["state"] == "offline"; }, 60s))
        << broker.log();
    EXPECT_EQ(lastState(subscriber)["reason"], "connection lost");

    // Retained: a subscriber that comes now learns it at once.
    MqttSubscriber late(broker, STATE_TOPIC, collector());
    ASSERT_TRUE(late.waitForMessages(STATE_TOPIC, 1));
    EXPECT_TRUE(late.messagesOn(STATE_TOPIC)[0].retained);
    EXPECT_EQ(parseJson(late.messagesOn(STATE_TOPIC)[0].payload)["reason"], "connection lost");
}
