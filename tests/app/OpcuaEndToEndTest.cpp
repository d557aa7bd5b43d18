// The real binary reads a node-opcua server and publishes to a real broker, through server
// outages, pauses and logins.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <json/json.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "opcua/Certificate.h"
#include "opcua/Client.h"
#include "opcua/NodeOpcuaPeer.h"
#include "support/MosquittoBroker.h"
#include "support/VantrelProcess.h"

using namespace std::chrono_literals;
using testsupport::MosquittoBroker;
using testsupport::MqttSubscriber;
using testsupport::occurrences;
using testsupport::readFile;
using testsupport::VantrelProcess;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

constexpr double NOT_CONNECTED = 1e-22;

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

Json::Value opcNode(const std::string& key, const std::string& path) {
    Json::Value node;
    node["key"] = key;
    node["path"] = path;
    return node;
}

// The samples of the all-channel messages received so far: timestamp and values per channel.
struct Samples {
    std::vector<int64_t> stamps;
    std::vector<std::vector<std::string>> values;  // [channel][sample]
};

Samples allChannelSamples(const MqttSubscriber& subscriber, const std::string& topic) {
    Samples samples;
    for (const auto& message : subscriber.messagesOn(topic)) {
        const Json::Value body = parse(message.payload)["body"];
        for (const auto& t : body["timestamp"]) samples.stamps.push_back(t.asInt64());
        const Json::Value& channels = body["dataValues"];
        samples.values.resize(channels.size());
        for (Json::ArrayIndex c = 0; c < channels.size(); ++c) {
            for (const auto& v : channels[c]["value"]) samples.values[c].push_back(v.asString());
        }
    }
    return samples;
}

bool isMarker(const std::string& value) { return std::stod(value) == NOT_CONNECTED; }

// Times (ms since the epoch, local time as logged) of the log lines that contain text.
std::vector<int64_t> loggedTimes(const std::string& log, const std::string& text) {
    std::vector<int64_t> times;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(text) == std::string::npos || line.size() < 25 || line[0] != '[') continue;
        std::tm t{};
        int millis = 0;
        if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d.%d]", &t.tm_year, &t.tm_mon, &t.tm_mday,
                        &t.tm_hour, &t.tm_min, &t.tm_sec, &millis) != 7) {
            continue;
        }
        t.tm_year -= 1900;
        t.tm_mon -= 1;
        t.tm_isdst = -1;
        times.push_back(static_cast<int64_t>(std::mktime(&t)) * 1000 + millis);
    }
    return times;
}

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

class OpcuaEndToEnd : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(opcuatest::NodeOpcuaPeer::available())
            << "node-opcua peer not installed: run scripts/install-opcua-peer.sh";
    }

    void startPeer(std::vector<std::string> arguments = {}) {
        peer = std::make_unique<opcuatest::NodeOpcuaPeer>(std::move(arguments));
        peer->start();
    }

    void writeSettings(const std::string& address, const std::vector<Json::Value>& nodes, int rate,
                       bool allChannel = true) {
        Json::Value settings = parse(readFile(vantrel.templatesDir() + "settings_template.json"));
        Json::Value& mqtt = settings["processing"]["sinks"]["mqttWriter"];
        mqtt["mqttAddress"] = broker.address();
        mqtt["allChannel"] = allChannel;
        settings["expert"]["restFullService"]["restServicePort"] = testsupport::freeLoopbackPort();
        Json::Value source;
        source["name"] = "Press";
        source["sourceType"] = "OPC";
        source["address"] = address;
        source["samplingRate"] = rate;
        source["node"] = Json::Value(Json::arrayValue);
        for (const auto& node : nodes) source["node"].append(node);
        settings["vantrelSources"] = Json::Value(Json::arrayValue);
        settings["vantrelSources"].append(source);
        writeFile(vantrel.settingsFile(), settings.toStyledString());
    }

    // Connections made so far, as the service log tells.
    std::size_t connections() const {
        return occurrences(vantrel.logText(), "OPCUASource 0 connected to");
    }

    // Every connection attempt comes at least 3 s after the one before.
    void expectAttemptsThreeSecondsApart() const {
        const std::string log = vantrel.logText();
        std::vector<int64_t> attempts = loggedTimes(log, "OPCUASource 0 connected to");
        const auto failed = loggedTimes(log, "OPC connection attempt to");
        attempts.insert(attempts.end(), failed.begin(), failed.end());
        std::sort(attempts.begin(), attempts.end());
        for (std::size_t i = 1; i < attempts.size(); ++i) {
            // A failed attempt is logged when it ends, so allow for a connect that took a while.
            EXPECT_GE(attempts[i] - attempts[i - 1], 2900) << "attempt " << i;
        }
    }

    void stopService() {
        vantrel.signal(SIGTERM);
        EXPECT_EQ(vantrel.waitForExit(60s), 0);
    }

    MosquittoBroker broker;
    VantrelProcess vantrel;
    std::unique_ptr<opcuatest::NodeOpcuaPeer> peer;
};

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
            const Json::Value body = parse(message.payload)["body"];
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
                const Json::Value values = parse(message.payload)["body"]["dataValues"]["value"];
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
        parse(live.messagesOn("vantrel/Press/dd")[0].payload)["body"]["channelDescriptions"];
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
    std::this_thread::sleep_for(8s);
    wrong.signal(SIGTERM);
    EXPECT_EQ(wrong.waitForExit(60s), 0);
    const auto attempts = loggedTimes(wrong.logText(), "OPC connection attempt to");
    EXPECT_GE(attempts.size(), 2u);
    EXPECT_LE(attempts.size(), 4u);
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 2900);
    }
    for (const auto* log : {&vantrel, &wrong}) {
        EXPECT_EQ(occurrences(log->logText(), "Secret-42"), 0u);
        EXPECT_EQ(occurrences(log->logText(), "secret-42"), 0u);
    }
}

// The SHA-256 fingerprint of certificate bytes, as a pin is written ("AB:CD:...").
std::string sha256Text(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) text += ':';
        text += HEX[digest[i] >> 4];
        text += HEX[digest[i] & 0x0f];
    }
    return text;
}

// One application instance certificate for every start: a server that trusted it once keeps
// trusting the service after a restart.
TEST_F(OpcuaEndToEnd, TheClientCertificateTheServerSeesIsTheSameAfterARestart) {
    startPeer({"--security", "secured-only"});
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    Json::Value settings = parse(readFile(vantrel.settingsFile()));
    settings["vantrelSources"][0]["securityMode"] = "SignAndEncrypt";
    settings["vantrelSources"][0]["serverCertificateFingerprint"] = sha256Text(peer->certificate());
    writeFile(vantrel.settingsFile(), settings.toStyledString());
    const std::string ownCertificate = vantrel.devFiles() + "pki/vantrel/own/certs/client.der";
    std::string first;
    for (int run = 0; run < 2; ++run) {
        vantrel.start();
        ASSERT_TRUE(waitUntil([&] { return connections() == static_cast<size_t>(run) + 1; }, 60s))
            << vantrel.logText();
        stopService();
        const std::string certificate = readFile(ownCertificate);
        ASSERT_FALSE(certificate.empty()) << "no certificate in " << ownCertificate;
        if (run == 0) {
            first = certificate;
            EXPECT_EQ(occurrences(vantrel.logText(), "created the application instance"), 1u);
        } else {
            EXPECT_EQ(certificate, first) << "a new certificate at the second start";
        }
    }
    // The peer keeps every client certificate it was sent on a secured channel: one.
    EXPECT_EQ(peer->trustedClientCertificateFiles().size(), 1u);
}

// ---- secured endpoints -------------------------------------------------------------------

class OpcuaSecuredEndToEnd : public OpcuaEndToEnd {
  protected:
    // The source of the settings written last asks for this security.
    void secure(const std::string& mode, const std::string& policy, const std::string& pin) {
        Json::Value settings = parse(readFile(vantrel.settingsFile()));
        Json::Value& source = settings["vantrelSources"][0];
        source["securityMode"] = mode;
        if (!policy.empty()) source["securityPolicy"] = policy;
        if (!pin.empty()) source["serverCertificateFingerprint"] = pin;
        writeFile(vantrel.settingsFile(), settings.toStyledString());
    }

    int apiPort() const {
        return parse(
                   readFile(vantrel.settingsFile()))["expert"]["restFullService"]["restServicePort"]
            .asInt();
    }

    bool certificateRefusedActive() const {
        httplib::Client api("127.0.0.1", apiPort());
        const auto answer = api.Get("/api/status/RuntimeTests");
        if (!answer || answer->status != 200) return false;
        Json::Value document;
        std::istringstream in(answer->body);
        Json::CharReaderBuilder builder;
        std::string errors;
        if (!Json::parseFromStream(builder, in, &document, &errors)) return false;
        for (const auto& message : document["messages"]) {
            if (message["code"].asInt() == 607) return true;
        }
        return false;
    }
};

struct SecuredCase {
    const char* mode;
    const char* policy;
};

class OpcuaSecuredModes : public OpcuaSecuredEndToEnd,
                          public testing::WithParamInterface<SecuredCase> {};

// Every policy in both modes against a server that offers nothing else, its certificate pinned:
// the values reach the broker, and a user logs in on the secured channel.
TEST_P(OpcuaSecuredModes, ValuesOfASecuredOnlyServerReachTheBroker) {
    startPeer({"--security", "secured-only", "--user", "operator:Secret-42"});
    const std::string port = std::to_string(peer->port());
    writeSettings("opc.tcp://operator:Secret-42@127.0.0.1:" + port,
                  {opcNode("Speed", "Machine.Speed"), opcNode("Count", "Machine.Count"),
                   opcNode("Running", "Machine.Running"), opcNode("Name", "Machine.Name")},
                  10);
    secure(GetParam().mode, GetParam().policy, sha256Text(peer->certificate()));
    MqttSubscriber live(broker, "vantrel/Press/dc/all");
    vantrel.start();
    ASSERT_TRUE(live.waitForMessages("vantrel/Press/dc/all", 2, 60s)) << vantrel.logText();
    stopService();
    const Samples samples = allChannelSamples(live, "vantrel/Press/dc/all");
    ASSERT_GE(samples.stamps.size(), 50u);
    const std::size_t last = samples.stamps.size() - 1;
    EXPECT_EQ(std::stod(samples.values[0][last]), 12.5);
    EXPECT_EQ(std::stod(samples.values[1][last]), -42);
    EXPECT_EQ(std::stod(samples.values[2][last]), 1);
    EXPECT_EQ(samples.values[3][last], "Press 4");
    EXPECT_EQ(occurrences(vantrel.logText(), "Secret-42"), 0u);
}

INSTANTIATE_TEST_SUITE_P(PolicyAndMode, OpcuaSecuredModes,
                         testing::Values(SecuredCase{"Sign", "Basic256Sha256"},
                                         SecuredCase{"SignAndEncrypt", "Basic256Sha256"},
                                         SecuredCase{"Sign", "Aes128_Sha256_RsaOaep"},
                                         SecuredCase{"SignAndEncrypt", "Aes128_Sha256_RsaOaep"},
                                         SecuredCase{"Sign", "Aes256_Sha256_RsaPss"},
                                         SecuredCase{"SignAndEncrypt", "Aes256_Sha256_RsaPss"}),
                         [](const testing::TestParamInfo<SecuredCase>& c) {
                             return std::string(c.param.mode) + "_" + c.param.policy;
                         });

// First contact with a server nobody trusted yet: refused, its certificate kept in
// rejected/certs, message 607 raised and the thumbprint logged; trusted through the API, the
// source reads at its next attempt and the message clears.
TEST_F(OpcuaSecuredEndToEnd, AnUntrustedServerIsRefusedUntilItsCertificateIsTrusted) {
    startPeer({"--security", "secured-only"});
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    secure("SignAndEncrypt", "", "");
    vantrel.start();
    const std::string rejected = vantrel.devFiles() + "pki/vantrel/rejected/certs/";
    ASSERT_TRUE(vantrel.waitForLog("move it to trusted/certs to trust it", 60s))
        << vantrel.logText();
    ASSERT_TRUE(waitUntil([&] { return certificateRefusedActive(); }, 30s));
    EXPECT_EQ(connections(), 0u);

    httplib::Client api("127.0.0.1", apiPort());
    api.set_basic_auth("kelpmarrow", "gravel6093#");
    const auto listed = api.Get("/api/certificates");
    ASSERT_TRUE(listed);
    const Json::Value lists = parse(listed->body);
    ASSERT_EQ(lists["rejected"].size(), 1u) << listed->body;
    const std::string thumbprint = lists["rejected"][0]["thumbprint"].asString();
    EXPECT_EQ(lists["rejected"][0]["sha256Fingerprint"].asString().size(), 64u);
    EXPECT_NE(vantrel.logText().find(thumbprint), std::string::npos)
        << "the log names no thumbprint " << thumbprint;
    const auto trusted = api.Post("/api/certificates/trust",
                                  "{\"thumbprint\": \"" + thumbprint + "\"}", "application/json");
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->status, 200) << trusted->body;

    ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, 30s)) << vantrel.logText();
    EXPECT_TRUE(waitUntil([&] { return !certificateRefusedActive(); }, 30s));
    stopService();
}

// A wrong pin is refused even though the server's certificate is otherwise fine.
TEST_F(OpcuaSecuredEndToEnd, AWrongPinIsRefused) {
    startPeer({"--security", "secured-only"});
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    secure("Sign", "Basic256Sha256", sha256Text("not the server's certificate"));
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog("move it to trusted/certs to trust it", 60s))
        << vantrel.logText();
    EXPECT_NE(vantrel.logText().find("pin"), std::string::npos);
    EXPECT_EQ(connections(), 0u);
    stopService();
}

}  // namespace
