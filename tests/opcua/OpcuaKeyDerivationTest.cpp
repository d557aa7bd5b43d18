// P_SHA256 and the keys of a secure channel token, against a published TLS 1.2 PRF vector and
// OpenSSL's own TLS1-PRF.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>
#include <string>

#include "opcua/KeyDerivation.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"
#include "opcua/SymmetricCrypto.h"

using namespace opcua;

namespace {

std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

std::string pattern(std::size_t length, int start) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(start + 13 * i);
    return bytes;
}

// OpenSSL's "TLS1-PRF" with SHA-256 is P_SHA256(secret, label + seed); its seed parameter takes
// label and seed together, so an empty label gives P_SHA256(secret, seed).
std::string tls1Prf(const std::string& secret, const std::string& seed, std::size_t length) {
    const std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
        EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr), EVP_KDF_free);
    const std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(
        EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
    char digest[] = "SHA256";
    std::string secretCopy = secret;
    std::string seedCopy = seed;
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, secretCopy.data(),
                                          secretCopy.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seedCopy.data(), seedCopy.size()),
        OSSL_PARAM_construct_end(),
    };
    std::string output(length, '\0');
    EXPECT_EQ(EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(output.data()),
                             output.size(), parameters),
              1);
    return output;
}

TEST(OpcuaKeyDerivationTest, PSha256MatchesTheTls12PrfVectorAndOpenSslTls1Prf) {
    // The TLS 1.2 PRF (SHA-256) test vector published on the IETF TLS list: label "test label".
    const std::string secret = fromHex("9bbe436ba940f017b17652849a71db35");
    const std::string seed = "test label" + fromHex("a0ba9f936cda311827a6f796ffd5198c");
    const std::string expected = fromHex(
        "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e"
        "14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5"
        "a72e5a5110fff70187347b66");
    ASSERT_EQ(expected.size(), 100u);
    EXPECT_EQ(pSha256(secret, seed, 100), expected);
    EXPECT_EQ(tls1Prf(secret, seed, 100), expected);

    // Lengths around the 32-byte HMAC blocks, with nonce-sized inputs.
    for (const std::size_t length : {1u, 31u, 32u, 33u, 64u, 80u, 96u}) {
        SCOPED_TRACE(length);
        const std::string nonceA = pattern(32, 1);
        const std::string nonceB = pattern(32, 200);
        EXPECT_EQ(pSha256(nonceA, nonceB, length), tls1Prf(nonceA, nonceB, length));
    }
}

TEST(OpcuaKeyDerivationTest, ClientKeysComeFromTheServerNonceAsSecretAndServerKeysTheOtherWay) {
    const std::string clientNonce = pattern(32, 5);
    const std::string serverNonce = pattern(32, 77);
    struct Case {
        const SecurityPolicy* policy;
        std::size_t encryptingKeyLength;
    };
    const Case cases[] = {
        {&securityPolicyBasic256Sha256(), 32},
        {&securityPolicyAes128Sha256RsaOaep(), 16},
        {&securityPolicyAes256Sha256RsaPss(), 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy->name);
        const ChannelKeys keys = deriveChannelKeys(*c.policy, clientNonce, serverNonce);
        const std::size_t total = 32 + c.encryptingKeyLength + 16;
        const std::string clientMaterial = tls1Prf(serverNonce, clientNonce, total);
        const std::string serverMaterial = tls1Prf(clientNonce, serverNonce, total);
        const auto expected = [&](const std::string& material) {
            return SymmetricKeys{material.substr(0, 32), material.substr(32, c.encryptingKeyLength),
                                 material.substr(32 + c.encryptingKeyLength, 16)};
        };
        EXPECT_EQ(keys.client, expected(clientMaterial));
        EXPECT_EQ(keys.server, expected(serverMaterial));
    }
}

TEST(OpcuaKeyDerivationTest, NoncesOfTheWrongLengthAndThePolicyNoneAreRefused) {
    const std::string good = pattern(32, 1);
    struct Case {
        const char* name;
        const SecurityPolicy* policy;
        std::string clientNonce;
        std::string serverNonce;
        uint32_t code;
    };
    const Case cases[] = {
        {"empty server nonce", &securityPolicyBasic256Sha256(), good, "", status::BadNonceInvalid},
        {"short client nonce", &securityPolicyBasic256Sha256(), good.substr(1), good,
         status::BadNonceInvalid},
        {"long server nonce", &securityPolicyAes256Sha256RsaPss(), good, good + "x",
         status::BadNonceInvalid},
        {"policy None", &securityPolicyNone(), good, good, status::BadSecurityPolicyRejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            deriveChannelKeys(*c.policy, c.clientNonce, c.serverNonce);
            ADD_FAILURE() << "keys derived";
        } catch (const StatusCodeError& error) {
            EXPECT_EQ(error.code(), c.code);
        }
    }
}

}  // namespace
