// The endpoint a source uses among those the server offers.
#include "opcua/EndpointSelection.h"

#include <gtest/gtest.h>

#include "opcua/StatusCodeError.h"

using namespace opcua;

namespace {

EndpointDescription offer(MessageSecurityMode mode, const std::string& policy, uint8_t level,
                          const std::string& url = "opc.tcp://h:4840",
                          const std::string& transport = TRANSPORT_PROFILE_BINARY) {
    EndpointDescription endpoint;
    endpoint.endpointUrl = url;
    endpoint.securityMode = mode;
    endpoint.securityPolicyUri = policy;
    endpoint.securityLevel = level;
    endpoint.transportProfileUri = transport;
    return endpoint;
}

constexpr auto NONE = MessageSecurityMode::None;
constexpr auto SIGN = MessageSecurityMode::Sign;
constexpr auto ENCRYPT = MessageSecurityMode::SignAndEncrypt;
const std::string BASIC(securityPolicyBasic256Sha256().uri);
const std::string AES128(securityPolicyAes128Sha256RsaOaep().uri);
const std::string AES256(securityPolicyAes256Sha256RsaPss().uri);
const std::string OLD = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";

}  // namespace

TEST(EndpointSelection, TheAskedModeAndPolicyOrTheMostSecureOffered) {
    const std::vector<EndpointDescription> offered = {
        offer(NONE, SECURITY_POLICY_NONE, 0),
        offer(SIGN, BASIC, 5),
        offer(SIGN, AES256, 5),
        offer(SIGN, AES128, 9),
        offer(ENCRYPT, BASIC, 10),
        offer(ENCRYPT, AES128, 10),
        offer(ENCRYPT, OLD, 200),  // a policy this client does not speak
        offer(ENCRYPT, AES256, 90, "https://h:443",
              "http://opcfoundation.org/UA-Profile/Transport/https-uabinary"),
    };
    struct Case {
        MessageSecurityMode mode;
        std::string policy;
        size_t expected;
    };
    const Case cases[] = {
        {NONE, "", 0},       {SIGN, "", 3},  // highest security level first
        {SIGN, BASIC, 1},    {SIGN, AES256, 2},
        {ENCRYPT, "", 5},  // same level: the stronger policy
        {ENCRYPT, BASIC, 4},
    };
    for (const Case& c : cases) {
        const EndpointDescription& chosen = selectEndpoint(
            offered, {c.mode, c.policy.empty() ? nullptr : findSecurityPolicy(c.policy)});
        EXPECT_EQ(&chosen, &offered[c.expected])
            << messageSecurityModeName(c.mode) << " " << c.policy;
    }
}

TEST(EndpointSelection, NoMatchNamesWhatTheServerOffers) {
    const std::vector<EndpointDescription> offered = {
        offer(NONE, SECURITY_POLICY_NONE, 0),
        offer(SIGN, BASIC, 5),
    };
    try {
        selectEndpoint(offered, {ENCRYPT, &securityPolicyAes256Sha256RsaPss()});
        FAIL() << "an endpoint was chosen";
    } catch (const StatusCodeError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("SignAndEncrypt/Aes256_Sha256_RsaPss"), std::string::npos) << text;
        EXPECT_NE(text.find("None/None, Sign/Basic256Sha256"), std::string::npos) << text;
    }
    EXPECT_THROW(selectEndpoint({}, {NONE, nullptr}), StatusCodeError);
    // A secured mode never goes with the policy None, nor None with a secured policy.
    EXPECT_THROW(selectEndpoint({offer(SIGN, SECURITY_POLICY_NONE, 1)}, {SIGN, nullptr}),
                 StatusCodeError);
    EXPECT_THROW(selectEndpoint({offer(NONE, BASIC, 1)}, {NONE, nullptr}), StatusCodeError);
}
