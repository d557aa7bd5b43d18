// The real binary reads OPC UA servers that offer only secured endpoints: every policy and mode,
// the lasting client certificate, and the server certificates it trusts and refuses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "app/OpcuaEndToEndFixture.h"
#include "opcua/PeerCertificates.h"
#include "opcua/TamperingProxy.h"
#include "support/SelfDiagnosis.h"

using namespace std::chrono_literals;
using opcuatest::allChannelSamples;
using opcuatest::isMarker;
using opcuatest::opcNode;
using opcuatest::OpcuaEndToEnd;
using opcuatest::parseJson;
using opcuatest::PeerCertificates;
using opcuatest::PemPair;
using opcuatest::Samples;
using opcuatest::sha256Text;
using opcuatest::TamperingProxy;
using testsupport::MqttSubscriber;
using testsupport::occurrences;
using testsupport::readFile;
using testsupport::waitUntil;
using testsupport::writeFile;

namespace {

// One application instance certificate for every start: a server that trusted it once keeps
// trusting the service after a restart.
TEST_F(OpcuaEndToEnd, TheClientCertificateTheServerSeesIsTheSameAfterARestart) {
    startPeer({"--security", "secured-only"});
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    Json::Value settings = parseJson(readFile(vantrel.settingsFile()));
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

// What the service logs (at error level) when it refuses a server's certificate.
constexpr const char* REFUSED = ") is refused: ";
// The ApplicationUri the peer announces when it serves a certificate made here.
constexpr const char* PEER_URI = "urn:vantrel:test-peer";

// The lines of the log that contain text.
std::vector<std::string> linesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
}

class OpcuaSecuredEndToEnd : public OpcuaEndToEnd {
  protected:
    // The source of the settings written last asks for this security.
    void secure(const std::string& mode, const std::string& policy, const std::string& pin) {
        Json::Value settings = parseJson(readFile(vantrel.settingsFile()));
        Json::Value& source = settings["vantrelSources"][0];
        source["securityMode"] = mode;
        if (!policy.empty()) source["securityPolicy"] = policy;
        if (!pin.empty()) source["serverCertificateFingerprint"] = pin;
        writeFile(vantrel.settingsFile(), settings.toStyledString());
    }

    int apiPort() const {
        return parseJson(
                   readFile(vantrel.settingsFile()))["expert"]["restFullService"]["restServicePort"]
            .asInt();
    }

    // A file or folder below the service's certificate store.
    std::string pki(const std::string& below) const {
        return vantrel.devFiles() + "pki/vantrel/" + below;
    }

    // Refusals of a server certificate logged so far.
    std::size_t refusals() const { return occurrences(vantrel.logText(), REFUSED); }

    bool certificateRefusedActive() const { return testsupport::messageActive(apiPort(), 607); }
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

// How the operator comes to trust a server that was refused at first contact.
enum class Trust {
    ThroughTheApi,  // POST /api/certificates/trust with the thumbprint
    ByHand,         // renames the file from rejected/certs to trusted/certs
    // The server's certificate is issued by a CA, whose certificate the operator copies into
    // issuers/certs. The server sends its chain (its certificate, then the CA's), as servers
    // with an issued certificate are advised to.
    IssuerIntoIssuers,
};

struct TrustCase {
    const char* name;
    Trust trust;
};

void PrintTo(const TrustCase& trust, std::ostream* out) { *out << trust.name; }

class OpcuaTrustEndToEnd : public OpcuaSecuredEndToEnd,
                           public testing::WithParamInterface<TrustCase> {};

// First contact with a server nobody trusted yet: refused, its certificate kept in
// rejected/certs, message 607 raised and the thumbprint logged. Once trusted while the service
// runs, the source reads within one retry period and the message clears.
TEST_P(OpcuaTrustEndToEnd, AnUntrustedServerIsRefusedUntilItsCertificateIsTrusted) {
    const Trust trust = GetParam().trust;
    PeerCertificates made;
    PemPair authority;
    std::vector<std::string> arguments = {"--security", "secured-only"};
    if (trust == Trust::IssuerIntoIssuers) {
        authority = made.authority("Plant CA");
        const PemPair server = made.server("Press Server", PEER_URI, &authority);
        const std::string chain = server.certificate + ".chain.pem";
        writeFile(chain, readFile(server.certificate) + readFile(authority.certificate));
        arguments.insert(arguments.end(), {"--certificate", chain, "--private-key",
                                           server.privateKey, "--application-uri", PEER_URI});
    }
    startPeer(arguments);
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    secure("SignAndEncrypt", "", "");
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog("move it to trusted/certs to trust it", 60s))
        << vantrel.logText();
    ASSERT_TRUE(waitUntil([&] { return certificateRefusedActive(); }, 30s));
    EXPECT_EQ(connections(), 0u);

    httplib::Client api("127.0.0.1", apiPort());
    api.set_basic_auth("kelpmarrow", "gravel6093#");
    const auto listed = api.Get("/api/certificates");
    ASSERT_TRUE(listed);
    const Json::Value lists = parseJson(listed->body);
    ASSERT_EQ(lists["rejected"].size(), 1u) << listed->body;
    const std::string thumbprint = lists["rejected"][0]["thumbprint"].asString();
    EXPECT_EQ(lists["rejected"][0]["sha256Fingerprint"].asString().size(), 64u);
    EXPECT_NE(vantrel.logText().find(thumbprint), std::string::npos)
        << "the log names no thumbprint " << thumbprint;

    const std::size_t refusedBefore = refusals();
    switch (trust) {
        case Trust::ThroughTheApi: {
            const auto trusted =
                api.Post("/api/certificates/trust", "{\"thumbprint\": \"" + thumbprint + "\"}",
                         "application/json");
            ASSERT_TRUE(trusted);
            EXPECT_EQ(trusted->status, 200) << trusted->body;
            break;
        }
        case Trust::ByHand: {
            const std::string name = lists["rejected"][0]["fileName"].asString();
            std::filesystem::rename(pki("rejected/certs/") + name, pki("trusted/certs/") + name);
            break;
        }
        case Trust::IssuerIntoIssuers:
            writeFile(pki("issuers/certs/plant-ca.pem"), readFile(authority.certificate));
            break;
    }

    ASSERT_TRUE(waitUntil([&] { return connections() == 1; }, 30s)) << vantrel.logText();
    // Within one retry period: only an attempt already under way may still have been refused.
    EXPECT_LE(refusals() - refusedBefore, 1u) << vantrel.logText();
    EXPECT_TRUE(waitUntil([&] { return !certificateRefusedActive(); }, 30s));
    stopService();
}

INSTANTIATE_TEST_SUITE_P(HowTrusted, OpcuaTrustEndToEnd,
                         testing::Values(TrustCase{"ThroughTheApi", Trust::ThroughTheApi},
                                         TrustCase{"ByHand", Trust::ByHand},
                                         TrustCase{"IssuerIntoIssuers", Trust::IssuerIntoIssuers}),
                         [](const testing::TestParamInfo<TrustCase>& c) {
                             return std::string(c.param.name);
                         });

// Server certificates that are refused whatever the trust lists hold: each time the source
// tries, the log says why, message 607 stays raised and every channel reads 1e-22.
struct RefusedCase {
    const char* name;
    PeerCertificates::Validity validity;
    const char* uri;  // in the certificate; the server announces PEER_URI
    bool issuedByUntrustedCa;
    bool trusted;     // the certificate lies in trusted/certs before the service starts
    const char* why;  // what every refusal's log line says
};

void PrintTo(const RefusedCase& refused, std::ostream* out) { *out << refused.name; }

class OpcuaRefusedCertificates : public OpcuaSecuredEndToEnd,
                                 public testing::WithParamInterface<RefusedCase> {};

TEST_P(OpcuaRefusedCertificates, TheSourceReadsNothingAndTheLogSaysWhy) {
    const RefusedCase& refused = GetParam();
    PeerCertificates made;
    PemPair authority;
    if (refused.issuedByUntrustedCa) authority = made.authority("Unknown CA");
    const PemPair server =
        made.server("Press Server", refused.uri, refused.issuedByUntrustedCa ? &authority : nullptr,
                    refused.validity);
    if (refused.trusted) {
        std::filesystem::create_directories(pki("trusted/certs"));
        writeFile(pki("trusted/certs/press-server.der"), made.der(server));
    }
    startPeer({"--security", "secured-only", "--certificate", server.certificate, "--private-key",
               server.privateKey, "--application-uri", PEER_URI});
    writeSettings(peer->url(),
                  {opcNode("Speed", "Machine.Speed"), opcNode("Count", "Machine.Count")}, 10);
    secure("SignAndEncrypt", "", "");
    MqttSubscriber live(broker, "vantrel/Press/dc/all");
    vantrel.start();
    // A packet is five seconds of samples: at least two attempts, each refused.
    ASSERT_TRUE(live.waitForMessages("vantrel/Press/dc/all", 1, 60s)) << vantrel.logText();
    ASSERT_TRUE(waitUntil([&] { return refusals() >= 2; }, 30s)) << vantrel.logText();
    EXPECT_TRUE(certificateRefusedActive());
    stopService();

    EXPECT_EQ(connections(), 0u);
    for (const std::string& line : linesWith(vantrel.logText(), REFUSED)) {
        EXPECT_NE(line.find("[error]"), std::string::npos) << line;
        EXPECT_NE(line.find(refused.why), std::string::npos) << line;
    }
    const Samples samples = allChannelSamples(live, "vantrel/Press/dc/all");
    ASSERT_FALSE(samples.stamps.empty());
    for (const auto& channel : samples.values) {
        for (const auto& value : channel) EXPECT_TRUE(isMarker(value)) << value;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, OpcuaRefusedCertificates,
    testing::Values(RefusedCase{"Expired", PeerCertificates::Validity::Expired, PEER_URI, false,
                                true, "expired on 2021-01-01"},
                    RefusedCase{"UriMismatch", PeerCertificates::Validity::Current,
                                "urn:vantrel:another-server", false, true,
                                "does not match the server's ApplicationUri"},
                    RefusedCase{"IssuerNotTrusted", PeerCertificates::Validity::Current, PEER_URI,
                                true, false, "its issuer is not trusted"}),
    [](const testing::TestParamInfo<RefusedCase>& c) { return std::string(c.param.name); });

// A chunk of the server's answer changed on its way (SignAndEncrypt): the signature check fails,
// the channel is closed and the source connects anew; nothing of the forged chunk reaches the
// broker.
TEST_F(OpcuaSecuredEndToEnd, AForgedChunkClosesTheChannelAndNothingOfItReachesTheBroker) {
    startPeer({"--security", "secured-only"});
    TamperingProxy proxy(peer->port());
    writeSettings(proxy.url(),
                  {opcNode("Speed", "Machine.Speed"), opcNode("Count", "Machine.Count")}, 10);
    secure("SignAndEncrypt", "Basic256Sha256", sha256Text(peer->certificate()));
    MqttSubscriber live(broker, "vantrel/Press/dc/all");
    vantrel.start();
    ASSERT_TRUE(live.waitForMessages("vantrel/Press/dc/all", 1, 60s)) << vantrel.logText();
    ASSERT_EQ(connections(), 1u);

    proxy.tamperWithNextMessage();
    ASSERT_TRUE(waitUntil([&] { return proxy.tampered() == 1; }, 30s));
    const int64_t tamperedAt = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    ASSERT_TRUE(waitUntil([&] { return connections() == 2; }, 30s)) << vantrel.logText();
    // Values the source read after it connected again.
    const auto readAgain = [&] {
        const Samples samples = allChannelSamples(live, "vantrel/Press/dc/all");
        for (std::size_t i = 0; i < samples.stamps.size(); ++i) {
            if (samples.stamps[i] > tamperedAt && !isMarker(samples.values[0][i])) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(readAgain, 60s)) << vantrel.logText();
    stopService();

    const auto forged = linesWith(vantrel.logText(), "failed the security check");
    ASSERT_EQ(forged.size(), 1u) << vantrel.logText();
    EXPECT_NE(forged[0].find("[error]"), std::string::npos) << forged[0];
    EXPECT_NE(forged[0].find("signature"), std::string::npos) << forged[0];
    EXPECT_NE(forged[0].find("the secure channel is closed"), std::string::npos) << forged[0];

    // Before the first value only the connection's markers; after it, markers only while the
    // channel was opened anew; every other value is the server's.
    const Samples samples = allChannelSamples(live, "vantrel/Press/dc/all");
    bool reading = false;
    std::size_t gap = 0;
    for (std::size_t i = 0; i < samples.stamps.size(); ++i) {
        if (isMarker(samples.values[0][i])) {
            EXPECT_TRUE(isMarker(samples.values[1][i])) << i;
            if (reading) ++gap;
        } else {
            reading = true;
            EXPECT_EQ(std::stod(samples.values[0][i]), 12.5) << i;
            EXPECT_EQ(std::stod(samples.values[1][i]), -42.0) << i;
        }
    }
    EXPECT_GT(gap, 0u) << "no sample missed while the channel was opened anew";
}

// A wrong pin is refused even though the server's certificate is otherwise fine.
TEST_F(OpcuaSecuredEndToEnd, AWrongPinIsRefused) {
    startPeer({"--security", "secured-only"});
    writeSettings(peer->url(), {opcNode("Speed", "Machine.Speed")}, 10);
    secure("Sign", "Basic256Sha256", sha256Text("not the server's certificate"));
    vantrel.start();
    ASSERT_TRUE(vantrel.waitForLog(REFUSED, 60s)) << vantrel.logText();
    // The trust lists do not count beside a pin: the log points at the pin, not at them.
    EXPECT_NE(vantrel.logText().find("differs from the pinned"), std::string::npos);
    EXPECT_NE(vantrel.logText().find("Correct serverCertificateFingerprint"), std::string::npos);
    EXPECT_EQ(connections(), 0u);
    stopService();
}

}  // namespace
