// The writer against brokers that take TLS connections with a login or a client certificate,
// and the state topic every subscriber sees.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "diagnosis/DiagnosisCodes.h"
#include "frame/LoggerUtils.h"
#include "frame/ProductVersion.h"
#include "output/AsyncMQTTWriter.h"
#include "output/MqttTestSupport.h"
#include "support/CertificateAuthority.h"
#include "support/MosquittoBroker.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;
using testsupport::BrokerCertificates;
using testsupport::BrokerOptions;
using testsupport::BrokerTls;
using testsupport::CertificateAuthority;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::SubscriberOptions;
using testsupport::waitUntil;

namespace {

constexpr const char* USER = "vantrel";
constexpr const char* PASSWORD = "br0ker-s3cret";
constexpr const char* KEY_PASSWORD = "k3y-s3cret";
// The writer may publish below its source's prefix only; the test's collector reads it all.
constexpr const char* ACL =
    "user vantrel\ntopic write vantrel/Line1/#\n"
    "user collector\ntopic read vantrel/#\ntopic readwrite vantrel-test/#\n";

class MqttWriterSecuredBrokerTest : public testing::Test, public MqttSourceFixture {
  protected:
    // Made once for all tests of the suite: openssl takes its time.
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
    void SetUp() override { ASSERT_NE(certificates, nullptr) << certificatesError; }

    MqttWriterSecuredBrokerTest() { description->pushChannel(channel("Ch01")); }

    static BrokerOptions secured(const CertificateAuthority::Issued& server,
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

    static SubscriberOptions collector() {
        SubscriberOptions options;
        options.user = "collector";
        options.password = "c0llect";
        options.mqtt5 = true;
        return options;
    }

    static MqttWriterSettings tlsSettings(const MosquittoBroker& broker, int version = 4) {
        MqttWriterSettings settings;
        settings.address = broker.tlsAddress();
        settings.caFile = certificates->ca.certificate();
        settings.userName = USER;
        settings.password = PASSWORD;
        settings.mqttVersion = version;
        return settings;
    }

    std::unique_ptr<AsyncMQTTWriter> startWriter(MqttWriterSettings settings) {
        if (settings.storeDirectory.empty()) settings.storeDirectory = storeRoot.path();
        auto writer = std::make_unique<AsyncMQTTWriter>(0, description.get(), std::move(settings),
                                                        Services{&registry, &diagnosis, &shutdown});
        writer->start();
        return writer;
    }

    void feed(AsyncMQTTWriter& writer, int count, int packetSize) {
        for (int i = 0; i < count; ++i) {
            DataSample s = sample(START_MICROS + i * 100000, 1.0 + i);
            writer.dataInput(s, packetSize);
        }
    }

    static std::string serviceLog() {
        return testsupport::readFile(LoggerUtils::getInstance()->filePath());
    }

    static Json::Value json(const std::string& text) {
        Json::Value value;
        std::istringstream(text) >> value;
        return value;
    }

    static BrokerCertificates* certificates;
    static std::string certificatesError;
    testsupport::TempDir storeRoot{"vantrel-store"};
};

BrokerCertificates* MqttWriterSecuredBrokerTest::certificates = nullptr;
std::string MqttWriterSecuredBrokerTest::certificatesError;

}  // namespace

// Over TLS with a login, in both protocol versions: the data arrives, the state topic says
// "online" (retained) once connected and "offline" after the stop, and with MQTT 5 every
// message carries the content type.
TEST_F(MqttWriterSecuredBrokerTest, TlsWithALoginCarriesDataAndTheStateInBothVersions) {
    MosquittoBroker broker(secured(certificates->server));
    for (const int version : {4, 5}) {
        SCOPED_TRACE("MQTT version " + std::to_string(version));
        MqttSubscriber live(broker, "vantrel/Line1/#", collector());
        const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        auto writer = startWriter(tlsSettings(broker, version));
        ASSERT_TRUE(waitUntil([&] { return writer->isConnected(); }, 30s)) << serviceLog();
        // The broker may still hold the "offline" of the round before.
        const auto lastState = [&] {
            const auto states = live.messagesOn("vantrel/Line1/state");
            return states.empty() ? Json::Value() : json(states.back().payload);
        };
        ASSERT_TRUE(waitUntil([&] { return lastState()["state"] == "online"; }, 30s))
            << broker.log();
        EXPECT_GE(lastState()["since"].asInt64(), before);
        EXPECT_EQ(lastState()["version"], productVersion());

        feed(*writer, 10, 10);
        ASSERT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1)) << broker.log();
        EXPECT_EQ(
            json(live.messagesOn("vantrel/Line1/dc/all")[0].payload)["body"]["timestamp"].size(),
            10u);
        writer.reset();
        ASSERT_TRUE(waitUntil([&] { return lastState()["state"] == "offline"; }, 30s));
        EXPECT_EQ(lastState()["reason"], "stopped");

        const std::string contentType = version == 5 ? "application/json" : "";
        for (const auto& message : live.messages()) {
            // Retained ones were kept from the round before.
            if (message.retained || message.topic.rfind("vantrel/Line1/", 0) != 0) continue;
            EXPECT_EQ(message.contentType, contentType) << message.topic;
        }
        // A subscriber that comes later finds the last state on the broker.
        MqttSubscriber late(broker, "vantrel/Line1/state", collector());
        ASSERT_TRUE(late.waitForMessages("vantrel/Line1/state", 1));
        EXPECT_TRUE(late.messagesOn("vantrel/Line1/state")[0].retained);
        EXPECT_EQ(json(late.messagesOn("vantrel/Line1/state")[0].payload)["state"], "offline");
    }
    const std::string log = serviceLog();
    EXPECT_EQ(log.find(PASSWORD), std::string::npos);
}

TEST_F(MqttWriterSecuredBrokerTest, AClientCertificateWithAnEncryptedKeyIsAccepted) {
    MosquittoBroker broker(secured(certificates->server, true));
    MqttSubscriber live(broker, "vantrel/Line1/#", collector());
    MqttWriterSettings settings = tlsSettings(broker);
    settings.userName = settings.password = "";
    settings.certFile = certificates->client.certificate;
    settings.keyFile = certificates->client.key;
    settings.keyPassword = KEY_PASSWORD;
    auto writer = startWriter(settings);
    ASSERT_TRUE(waitUntil([&] { return writer->isConnected(); }, 30s)) << serviceLog();
    feed(*writer, 10, 10);
    EXPECT_TRUE(live.waitForMessages("vantrel/Line1/dc/all", 1)) << broker.log();
    EXPECT_EQ(serviceLog().find(KEY_PASSWORD), std::string::npos);
}

// Each cause of a refused connection is logged with its own reason. Message 102 is raised for
// all but a broker that cannot be reached, which leaves it to message 113 once data waits; the
// samples stay in the store.
TEST_F(MqttWriterSecuredBrokerTest, EachRefusedConnectionIsLoggedWithItsReason) {
    struct Case {
        const char* title;
        std::function<BrokerOptions()> broker;
        std::function<void(MqttWriterSettings&)> change;
        std::string reason;
        bool raises102;
    };
    const auto keep = [](MqttWriterSettings&) {};
    const std::vector<Case> cases{
        {"broker certificate from another CA", [] { return secured(certificates->foreign); }, keep,
         "TLS: the broker's certificate is not accepted: unknown CA", true},
        {"expired broker certificate", [] { return secured(certificates->expired); }, keep,
         "TLS: the broker's certificate is not accepted: certificate expired", true},
        {"broker certificate for another host", [] { return secured(certificates->otherHost); },
         keep, "TLS: the broker's certificate is not made out for 127.0.0.1", true},
        {"wrong password", [] { return secured(certificates->server); },
         [](MqttWriterSettings& s) { s.password = "wrong"; },
         "the broker refused the connection: not authorized (CONNACK return code 5)", true},
        {"wrong password, MQTT 5", [] { return secured(certificates->server); },
         [](MqttWriterSettings& s) {
             s.password = "wrong";
             s.mqttVersion = 5;
         },
         "the broker refused the connection: Not authorized (reason code 135)", true},
        {"no client certificate", [] { return secured(certificates->server, true); }, keep,
         "the broker closed the connection without answering the CONNECT; a broker that "
         "requires a client certificate does so when none is given",
         true},
        {"unreachable broker", [] { return secured(certificates->server); },
         [](MqttWriterSettings& s) {
             s.address = "ssl://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
         },
         "no connection to the broker (refused, unreachable or timed out)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        MosquittoBroker broker(c.broker());
        MqttWriterSettings settings = tlsSettings(broker);
        c.change(settings);
        testsupport::TempDir store("vantrel-store");
        settings.storeDirectory = store.path();
        const std::string line = "failed to connect to broker " + settings.address +
                                 " for processing thread 0: " + c.reason;
        const size_t logBefore = serviceLog().size();
        auto writer = startWriter(settings);
        ASSERT_TRUE(
            waitUntil([&] { return serviceLog().find(line, logBefore) != std::string::npos; }, 30s))
            << serviceLog().substr(logBefore);
        EXPECT_EQ(active(diagnosis::MQTT_CONNECT_FAILED), c.raises102);
        if (c.raises102) {
            const std::string text =
                message(diagnosis::MQTT_CONNECT_FAILED)->get("messageForUI", "").asString();
            EXPECT_NE(text.find("Asynchronous MQTT client is unable to connect MQTT broker."),
                      std::string::npos)
                << text;
        }
        feed(*writer, 10, 10);
        EXPECT_TRUE(active(diagnosis::MQTT_NOT_CONNECTED_PACKET_WAITING));
        EXPECT_FALSE(writer->isConnected());
        EXPECT_EQ(writer->unsentSamples(), 10u);
        writer.reset();
        now += 6000000;  // past the hold time of what was raised
        for (int code :
             {diagnosis::MQTT_CONNECT_FAILED, diagnosis::MQTT_NOT_CONNECTED_PACKET_WAITING}) {
            diagnosis.clearSelfDiagnosisMessageByNumber(code, 0);
        }
    }
}

// The refused login is tried again every half second and logged once; the log does not
// show the password, and the login message (102) keeps its own words.
TEST_F(MqttWriterSecuredBrokerTest, ARefusedLoginIsLoggedOnceWhileItIsTriedAgain) {
    MosquittoBroker broker(secured(certificates->server));
    MqttWriterSettings settings = tlsSettings(broker);
    settings.password = "wrong-Pa55";
    const size_t logBefore = serviceLog().size();
    auto writer = startWriter(settings);
    // Three refusals in the broker's log: the writer tried more than once.
    ASSERT_TRUE(waitUntil(
        [&] { return testsupport::occurrences(broker.log(), "not authorised") >= 3; }, 30s))
        << broker.log();
    const std::string log = serviceLog().substr(logBefore);
    EXPECT_EQ(testsupport::occurrences(log, "failed to connect to broker"), 1u) << log;
    EXPECT_EQ(log.find("wrong-Pa55"), std::string::npos);
    ASSERT_TRUE(active(diagnosis::MQTT_CONNECT_FAILED));
    EXPECT_EQ(message(diagnosis::MQTT_CONNECT_FAILED)->get("messageForUI", "").asString(),
              diagnosis::text::MQTT_CONNECT_FAILED);
}

// A file the settings name that cannot be read stops the writer before it tries to connect;
// message 102 names the file, and what comes meanwhile waits in the store.
TEST_F(MqttWriterSecuredBrokerTest, AMissingFileIsAStartUpErrorThatNamesIt) {
    MosquittoBroker broker(secured(certificates->server));
    MqttWriterSettings settings = tlsSettings(broker);
    settings.caFile = storeRoot.path() + "/no-such-ca.pem";
    auto writer = startWriter(settings);
    ASSERT_TRUE(active(diagnosis::MQTT_CONNECT_FAILED));
    const std::string text =
        message(diagnosis::MQTT_CONNECT_FAILED)->get("messageForUI", "").asString();
    EXPECT_NE(text.find("mqttCaFile " + settings.caFile + " cannot be read"), std::string::npos)
        << text;
    EXPECT_NE(serviceLog().find("cannot connect to broker " + settings.address), std::string::npos);
    feed(*writer, 20, 10);
    EXPECT_EQ(writer->unsentSamples(), 20u);
    EXPECT_FALSE(writer->isConnected());
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
}

// "online" after every connect, so a broker that lost its retained messages in a restart has
// the state again.
TEST_F(MqttWriterSecuredBrokerTest, OnlineIsSaidAgainAfterEveryConnect) {
    MosquittoBroker broker(secured(certificates->server));
    MqttSubscriber live(broker, "vantrel/Line1/state", collector());
    auto writer = startWriter(tlsSettings(broker));
    const auto lastState = [&] {
        const auto states = live.messagesOn("vantrel/Line1/state");
        return states.empty() ? Json::Value() : json(states.back().payload);
    };
    ASSERT_TRUE(waitUntil([&] { return lastState()["state"] == "online"; }, 30s));
    const int64_t firstConnect = lastState()["since"].asInt64();
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return !writer->isConnected(); }, 30s));
    broker.start();
    // Going down, the broker may have published the Last Will; then comes the new "online".
    EXPECT_TRUE(waitUntil(
        [&] {
            return lastState()["state"] == "online" &&
                   lastState()["since"].asInt64() > firstConnect;
        },
        30s))
        << serviceLog();
}
