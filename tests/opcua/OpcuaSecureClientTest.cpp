// The client on secured channels (Sign, SignAndEncrypt) against node-opcua offering only secured
// endpoints (tests/opcua/peer/server.js --security secured-only).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "NodeOpcuaPeer.h"
#include "TamperingProxy.h"
#include "opcua/Certificate.h"
#include "opcua/Client.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

using namespace opcua;
using namespace std::chrono_literals;

namespace {

// Runs the client against a node-opcua peer that offers only secured endpoints and accepts the
// user and password defined here. SecuredPeerTest starts the peer before each test. Its config
// records every endpoint shown to the certificate check in m_checked, so tests can verify the
// chosen policy and mode and count the checks. OpcuaSecureClientTest repeats its tests over the
// six policy and mode pairs listed in INSTANTIATE_TEST_SUITE_P. The plain fixture tests cover
// refusal of mode None, refused server certificates, reopening a lost channel and a response
// altered by TamperingProxy.
const std::string USER = "operator";
const std::string PASSWORD = "Secret-42";

// Created on first use and then reused by every test in the process.
const CertificateAndKey& clientCertificate() {
    static const CertificateAndKey certificate = [] {
        CertificateOptions options;
        options.subject = {"C=DE", "O=Vantrel", "CN=vantrel-secure-test@localhost"};
        options.subjectAltNames = {"DNS:127.0.0.1", "URI:urn:unconfigured:application"};
        return createCertificate(options);
    }();
    return certificate;
}

// The peer's variables live in namespace 2, with string ids prefixed "Machine.".
NodeId machine(const std::string& name) { return NodeId(2, "Machine." + name); }

class SecuredPeerTest : public testing::Test {
  protected:
    void SetUp() override {
        // A missing peer fails the test rather than skipping it.
        ASSERT_TRUE(opcuatest::NodeOpcuaPeer::available())
            << "node-opcua peer not installed: run scripts/install-opcua-peer.sh";
        m_peer.start();
    }

    // A client asking for policy and mode that accepts the server's certificate and notes the
    // endpoint it was asked about.
    ClientConfig config(const SecurityPolicy* policy, MessageSecurityMode mode,
                        uint32_t lifetimeMs = 600000) {
        ClientConfig config;
        config.certificate = clientCertificate().certificate;
        config.privateKey = clientCertificate().privateKey;
        config.security = {mode, policy};
        config.channelLifetimeMs = lifetimeMs;
        // Returning normally accepts the server certificate; the recorded endpoint lets tests
        // check the policy and mode and count how many channels were checked.
        config.checkServerCertificate = [this](const EndpointDescription& endpoint) {
            m_checked.push_back(endpoint);
        };
        return config;
    }

    std::vector<EndpointDescription> m_checked;
    // The peer gets the same user and password the tests log in with.
    opcuatest::NodeOpcuaPeer m_peer{
        {"--security", "secured-only", "--user", USER + ":" + PASSWORD}};
};

struct SecurityCase {
    // The policy accessor itself, called each time the policy is needed.
    const SecurityPolicy& (*policy)();
    MessageSecurityMode mode;
};

// googletest calls PrintTo to show a parameter in failure output, as policy name and mode
// separated by a slash.
void PrintTo(const SecurityCase& row, std::ostream* out) {
    *out << row.policy().name << "/" << messageSecurityModeName(row.mode);
}

// Test names join policy name and mode with an underscore, since googletest accepts only letters,
// digits and underscores in parameter names.
std::string caseName(const testing::TestParamInfo<SecurityCase>& info) {
    return std::string(info.param.policy().name) + "_" +
           std::string(messageSecurityModeName(info.param.mode));
}

class OpcuaSecureClientTest : public SecuredPeerTest,
                              public testing::WithParamInterface<SecurityCase> {
  protected:
    const SecurityPolicy& policy() const { return GetParam().policy(); }
    MessageSecurityMode mode() const { return GetParam().mode; }
};

void expectMachineValues(const std::vector<DataValue>& values) {
    ASSERT_EQ(values.size(), 6u);
    for (const auto& value : values) EXPECT_TRUE(value.status.isGood());
    EXPECT_EQ(*values[0].value.get<double>(), 12.5);
    EXPECT_EQ(*values[1].value.get<int32_t>(), -42);
    EXPECT_EQ(values[2].value.type(), BuiltinType::Boolean);
    EXPECT_EQ(values[2].value.toDouble(), 1.0);
    EXPECT_EQ(*values[3].value.get<std::string>(), "Press 4");
    EXPECT_EQ(values[4].value.get<DateTime>()->toUnixMillis(), 1704164645000);
    const Variant& array = values[5].value;
    ASSERT_TRUE(array.isArray());
    ASSERT_EQ(array.elements().size(), 3u);
    EXPECT_EQ(std::get<double>(array.elements()[0]), 20.5);
    EXPECT_EQ(std::get<double>(array.elements()[2]), 22.25);
}

const std::vector<NodeId> MACHINE_VARIABLES = {machine("Speed"),   machine("Count"),
                                               machine("Running"), machine("Name"),
                                               machine("Started"), machine("Temperatures")};

// Connects anonymously, then with the right password, then with a wrong one. The first connection
// must have shown exactly one endpoint to the certificate check, with the requested policy and
// mode.
TEST_P(OpcuaSecureClientTest, ReadsEveryKindOfValueAnonymouslyAndWithAUserName) {
    Client client(config(&policy(), mode()));
    client.connect(m_peer.url());
    ASSERT_EQ(m_checked.size(), 1u);
    EXPECT_EQ(m_checked[0].securityPolicyUri, policy().uri);
    EXPECT_EQ(m_checked[0].securityMode, mode());
    expectMachineValues(client.read(MACHINE_VARIABLES));
    client.disconnect();

    // The password travels encrypted under the endpoint's policy (RSA-OAEP with SHA-256 under
    // Aes256_Sha256_RsaPss, with SHA-1 under the others).
    client.connect(m_peer.url(), USER, PASSWORD);
    expectMachineValues(client.read(MACHINE_VARIABLES));
    client.disconnect();

    // A wrong password is a login refusal, not a channel failure, so it must arrive as a plain
    // StatusCodeError and leave the client disconnected.
    try {
        client.connect(m_peer.url(), USER, "secret-42");
        FAIL() << "wrong password accepted";
    } catch (const DisconnectError& error) {
        FAIL() << "rejected login taken for a disconnect: " << error.what();
    } catch (const StatusCodeError& error) {
        EXPECT_TRUE(error.code() == status::BadUserAccessDenied ||
                    error.code() == status::BadIdentityTokenRejected)
            << error.what();
    }
    EXPECT_FALSE(client.isConnected());
}

TEST_P(OpcuaSecureClientTest, KeepsReadingAcrossTokenRenewals) {
    // node-opcua grants at least 2.5 s.
    Client client(config(&policy(), mode(), 2500));
    client.connect(m_peer.url());
    // The server may grant a shorter lifetime than requested, but never a longer one.
    EXPECT_LE(client.channelLifetimeMs(), 2500u);

    // A renewal comes every 1.9 s; reads go on with the new keys meanwhile.
    while (client.channelRenewals() < 3) {
        ASSERT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5)
            << "after " << client.channelRenewals() << " renewals";
        std::this_thread::sleep_for(100ms);
    }
    expectMachineValues(client.read(MACHINE_VARIABLES));
    client.disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    PolicyAndMode, OpcuaSecureClientTest,
    testing::Values(
        SecurityCase{securityPolicyBasic256Sha256, MessageSecurityMode::Sign},
        SecurityCase{securityPolicyBasic256Sha256, MessageSecurityMode::SignAndEncrypt},
        SecurityCase{securityPolicyAes128Sha256RsaOaep, MessageSecurityMode::Sign},
        SecurityCase{securityPolicyAes128Sha256RsaOaep, MessageSecurityMode::SignAndEncrypt},
        SecurityCase{securityPolicyAes256Sha256RsaPss, MessageSecurityMode::Sign},
        SecurityCase{securityPolicyAes256Sha256RsaPss, MessageSecurityMode::SignAndEncrypt}),
    caseName);

// No endpoint matches mode None, so the connection fails before any certificate check and
// m_checked stays empty. The error message lists the secured endpoints as mode/policy.
TEST_F(SecuredPeerTest, ModeNoneIsRejectedNamingTheSecuredEndpoints) {
    Client client(config(nullptr, MessageSecurityMode::None));
    try {
        client.connect(m_peer.url());
        FAIL() << "connected without security";
    } catch (const StatusCodeError& error) {
        EXPECT_EQ(error.code(), status::BadSecurityPolicyRejected);
        const std::string message = error.what();
        EXPECT_NE(message.find("Sign/Basic256Sha256"), std::string::npos) << message;
        EXPECT_NE(message.find("SignAndEncrypt/Aes256_Sha256_RsaPss"), std::string::npos)
            << message;
    }
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(m_checked.empty());
}

TEST_F(SecuredPeerTest, RefusedServerCertificateRefusesTheConnection) {
    struct Case {
        const char* name;
        std::function<void(const EndpointDescription&)> check;
    };
    // A throwing check and a missing check must both end in BadCertificateUntrusted.
    const Case cases[] = {
        {"check throws",
         [](const EndpointDescription&) {
             throw StatusCodeError(status::BadCertificateUntrusted, "not trusted");
         }},
        {"no check configured", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConfig refusing = config(nullptr, MessageSecurityMode::SignAndEncrypt);
        refusing.checkServerCertificate = c.check;
        Client client(refusing);
        try {
            client.connect(m_peer.url());
            FAIL() << "connected to a refused server";
        } catch (const StatusCodeError& error) {
            EXPECT_EQ(error.code(), status::BadCertificateUntrusted) << error.what();
        }
        EXPECT_FALSE(client.isConnected());
        EXPECT_THROW(client.read({machine("Speed")}), DisconnectError);
    }
}

TEST_F(SecuredPeerTest, LostSecuredChannelIsOpenedAgainAndItsSessionTakenOver) {
    ClientConfig secured =
        config(&securityPolicyAes256Sha256RsaPss(), MessageSecurityMode::SignAndEncrypt);
    // A short timeout makes the read against the paused peer fail with a DisconnectError within
    // about a second.
    secured.requestTimeout = 1s;
    Client client(secured);
    client.connect(m_peer.url(), USER, PASSWORD);
    m_peer.pause();
    EXPECT_THROW(client.readValue(machine("Speed")), DisconnectError);
    m_peer.resume();
    client.disconnect();

    // The new channel is secured again (after another check of the certificate), and the
    // session is activated on it with a new signature over the server's last nonce.
    client.connect(m_peer.url(), USER, PASSWORD);
    EXPECT_EQ(*client.readValue(machine("Speed")).value.get<double>(), 12.5);
    // Two checks, one for each channel opened.
    EXPECT_EQ(m_checked.size(), 2u);
    // The second connect reactivates the first session instead of creating a new one.
    EXPECT_EQ(client.sessionsCreated(), 1u);
    EXPECT_EQ(client.sessionsReactivated(), 1u);
    client.disconnect();
}

TEST_F(SecuredPeerTest, ForgedResponseClosesTheChannelAndGivesNoValue) {
    for (const MessageSecurityMode mode :
         {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
        SCOPED_TRACE(messageSecurityModeName(mode));
        // A new proxy for each mode forwards to the peer and alters one message when asked.
        opcuatest::TamperingProxy proxy(m_peer.port());
        Client client(config(&securityPolicyAes128Sha256RsaOaep(), mode));
        client.connect(proxy.url());
        ASSERT_EQ(*client.readValue(machine("Count")).value.get<int32_t>(), -42);

        proxy.tamperWithNextMessage();
        try {
            const auto values = client.read(MACHINE_VARIABLES);
            FAIL() << "a forged response was taken, " << values.size() << " values";
        } catch (const DisconnectError& error) {
            // The altered message fails verification, which closes the channel; tampered() then
            // confirms exactly one message was changed.
            EXPECT_EQ(error.code(), status::BadSecurityChecksFailed) << error.what();
        }
        EXPECT_EQ(proxy.tampered(), 1);
        EXPECT_FALSE(client.isConnected());
        EXPECT_THROW(client.read(MACHINE_VARIABLES), DisconnectError);

        // A fresh connection through the same path works again.
        client.connect(proxy.url());
        expectMachineValues(client.read(MACHINE_VARIABLES));
        client.disconnect();
    }
}

}  // namespace
