// Security policies, key loading and the asymmetric algorithms, checked against OpenSSL used
// directly.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>

#include "SecurityTestIdentities.h"
#include "opcua/AsymmetricCrypto.h"
#include "opcua/AsymmetricKey.h"
#include "opcua/SecurityPolicy.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

using namespace opcua;
using opcuatest::testIdentity;

namespace {

// Every policy that the lookup test lists except None, so the loops below exercise only the
// policies that sign and encrypt.
const SecurityPolicy* const SECURED_POLICIES[] = {
    &securityPolicyBasic256Sha256(),
    &securityPolicyAes128Sha256RsaOaep(),
    &securityPolicyAes256Sha256RsaPss(),
};

// Runs action and returns the code of the StatusCodeError it throws, or Good when it returns
// normally. Any other exception escapes and fails the calling test, so a wrong exception type is
// never mistaken for a code.
uint32_t errorCode(const std::function<void()>& action) {
    try {
        action();
    } catch (const StatusCodeError& error) {
        return error.code();
    }
    return status::Good;
}

// Parses the DER into an X509, writes it to a memory BIO and copies the text out. The copy must
// happen before the BIO is freed, because BIO_get_mem_data only points into the BIO's own buffer.
std::string toPem(const std::string& derCertificate) {
    const auto* data = reinterpret_cast<const unsigned char*>(derCertificate.data());
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &data, static_cast<long>(derCertificate.size())), X509_free);
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate.get());
    char* text = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(size));
}

// Verifies with EVP_DigestVerify, set up here for the algorithm the policy names.
bool opensslVerifies(const SecurityPolicy& policy, const AsymmetricKey& key,
                     const std::string& data, const std::string& signature) {
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    // EVP_DigestVerifyInit fills this in, and it belongs to the digest context, so it is freed
    // together with context.
    EVP_PKEY_CTX* keyContext = nullptr;
    EXPECT_EQ(EVP_DigestVerifyInit(context.get(), &keyContext, EVP_sha256(), nullptr, key.get()),
              1);
    // Padding is set on the key context after init and before the verify call. PSS uses MGF1 with
    // SHA-256 and a 32-byte salt, the length of a SHA-256 digest, so a signature made with another
    // salt length does not verify here.
    if (policy.asymmetricSignature == AsymmetricSignatureAlgorithm::RsaPssSha256) {
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PSS_PADDING);
        EVP_PKEY_CTX_set_rsa_mgf1_md(keyContext, EVP_sha256());
        EVP_PKEY_CTX_set_rsa_pss_saltlen(keyContext, 32);
    } else {
        EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING);
    }
    // Only a return of 1 counts as verified; 0 and negative error returns both give false.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

// Each policy is found by its full URI or by the part after '#', and by nothing else. The match is
// case-sensitive, and an unknown URI or the empty string gives nullptr.
TEST(OpcuaSecurityPolicyTest, PoliciesAndModesAreFoundByUriOrName) {
    struct Case {
        const char* text;
        const SecurityPolicy* expected;
    };
    const Case cases[] = {
        {"http://opcfoundation.org/UA/SecurityPolicy#None", &securityPolicyNone()},
        {"None", &securityPolicyNone()},
        {"http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
         &securityPolicyBasic256Sha256()},
        {"Basic256Sha256", &securityPolicyBasic256Sha256()},
        {"http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
         &securityPolicyAes128Sha256RsaOaep()},
        {"Aes128_Sha256_RsaOaep", &securityPolicyAes128Sha256RsaOaep()},
        {"http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
         &securityPolicyAes256Sha256RsaPss()},
        {"Aes256_Sha256_RsaPss", &securityPolicyAes256Sha256RsaPss()},
        {"http://opcfoundation.org/UA/SecurityPolicy#Basic256", nullptr},
        {"basic256sha256", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(findSecurityPolicy(c.text), c.expected);
    }
    // Four policies in all: None and the three secured ones.
    EXPECT_EQ(securityPolicies().size(), 4u);

    EXPECT_EQ(findMessageSecurityMode("Sign"), MessageSecurityMode::Sign);
    EXPECT_EQ(findMessageSecurityMode("SignAndEncrypt"), MessageSecurityMode::SignAndEncrypt);
    EXPECT_EQ(findMessageSecurityMode("None"), MessageSecurityMode::None);
    EXPECT_EQ(findMessageSecurityMode("Invalid"), std::nullopt);
    // The numeric value of the mode is pinned because it travels as a UInt32 in OpenSecureChannel
    // requests.
    EXPECT_EQ(static_cast<uint32_t>(MessageSecurityMode::SignAndEncrypt), 3u);
}

// The expected thumbprint comes from OpenSSL alone, through X509_digest with SHA-1 over the parsed
// certificate, so it does not depend on the library's own hashing.
TEST(OpcuaSecurityPolicyTest, KeysLoadFromDerAndPemAndThumbprintIsSha1OfTheDer) {
    const auto& identity = testIdentity("client");
    const std::string pem = toPem(identity.certificate);

    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expectedLength = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(identity.certificate.data());
    const std::unique_ptr<X509, decltype(&X509_free)> parsed(
        d2i_X509(nullptr, &data, static_cast<long>(identity.certificate.size())), X509_free);
    ASSERT_EQ(X509_digest(parsed.get(), EVP_sha1(), expected, &expectedLength), 1);
    const std::string sha1(reinterpret_cast<const char*>(expected), expectedLength);

    // A chain: the first certificate counts.
    const std::string chain = identity.certificate + testIdentity("server").certificate;
    // DER, PEM and a DER chain of two certificates must all give the same thumbprint, the same DER
    // and a 2048-bit key, so only the first certificate of a chain is read.
    for (const std::string* form : {&identity.certificate, &pem, &chain}) {
        EXPECT_EQ(certificateThumbprint(*form), sha1);
        EXPECT_EQ(certificateDer(*form), identity.certificate);
        EXPECT_EQ(AsymmetricKey::fromCertificate(*form).bits(), 2048);
    }
    const AsymmetricKey privateKey = AsymmetricKey::fromPrivateKey(identity.privateKey);
    // EVP_PKEY_eq returns 1 only when the private key and the certificate's public key form the
    // same pair.
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), AsymmetricKey::fromCertificate(pem).get()), 1);
    // size() is in bytes: 2048 bits / 8 = 256.
    EXPECT_EQ(privateKey.size(), 256u);

    CertificateOptions pemOptions;
    pemOptions.subject = {"CN=pem"};
    pemOptions.format = CertificateOptions::Format::PEM;
    // A certificate created in PEM format must still pair with its private key once both are
    // loaded back.
    const CertificateAndKey pemIdentity = createCertificate(pemOptions);
    EXPECT_EQ(EVP_PKEY_eq(AsymmetricKey::fromPrivateKey(pemIdentity.privateKey).get(),
                          AsymmetricKey::fromCertificate(pemIdentity.certificate).get()),
              1);
}

TEST(OpcuaSecurityPolicyTest, UnusableCertificatesAndKeysAreRefused) {
    const auto& client = testIdentity("client");
    const auto& server = testIdentity("server");
    // A 1024-bit identity, below the key size the policy accepts, used in both the own-key case
    // and the peer-key case.
    const auto& small = testIdentity("small", 1024);
    const SecurityPolicy& policy = securityPolicyBasic256Sha256();
    struct Case {
        const char* name;
        std::function<void()> action;
    };
    const Case cases[] = {
        {"garbage certificate", [] { AsymmetricKey::fromCertificate("not a certificate"); }},
        {"truncated certificate",
         [&] { AsymmetricKey::fromCertificate(client.certificate.substr(0, 100)); }},
        {"garbage private key", [] { AsymmetricKey::fromPrivateKey("\x30\x03\x02\x01\x00"); }},
        {"thumbprint of nothing", [] { certificateThumbprint(""); }},
        {"private key of another certificate",
         [&] {
             // The client certificate paired with the server's private key, so the two keys do not
             // match.
             AsymmetricSecurity::create(policy, client.certificate, server.privateKey,
                                        server.certificate);
         }},
        {"own key below the policy's size",
         [&] {
             AsymmetricSecurity::create(policy, small.certificate, small.privateKey,
                                        server.certificate);
         }},
        {"peer key below the policy's size",
         [&] {
             AsymmetricSecurity::create(policy, client.certificate, client.privateKey,
                                        small.certificate);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that throws nothing yields Good and fails this expectation.
        EXPECT_EQ(errorCode(c.action), status::BadCertificateInvalid);
    }
}

TEST(OpcuaSecurityPolicyTest, AsymmetricBlockSizesFollowKeySizeAndOaepDigest) {
    struct Case {
        const SecurityPolicy* policy;
        int bits;
        std::size_t plainBlock;
        std::size_t cipherBlock;
    };
    // Plain-text block sizes follow the OAEP overhead of 2 × digest + 2 bytes. With SHA-1 that
    // gives 256 − 42 = 214 and 512 − 42 = 470; with SHA-256 it gives 256 − 66 = 190 and 512 − 66 =
    // 446. The cipher block is the modulus size in bytes.
    const Case cases[] = {
        {&securityPolicyBasic256Sha256(), 2048, 214, 256},
        {&securityPolicyAes128Sha256RsaOaep(), 2048, 214, 256},
        {&securityPolicyAes256Sha256RsaPss(), 2048, 190, 256},
        {&securityPolicyBasic256Sha256(), 4096, 470, 512},
        {&securityPolicyAes128Sha256RsaOaep(), 4096, 470, 512},
        {&securityPolicyAes256Sha256RsaPss(), 4096, 446, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy->name) + " " + std::to_string(c.bits));
        const auto& identity = testIdentity("sizes", c.bits);
        const AsymmetricKey publicKey = AsymmetricKey::fromCertificate(identity.certificate);
        const AsymmetricKey privateKey = AsymmetricKey::fromPrivateKey(identity.privateKey);
        EXPECT_EQ(asymmetricPlainTextBlockSize(*c.policy, publicKey), c.plainBlock);
        EXPECT_EQ(publicKey.size(), c.cipherBlock);
        // An RSA signature is as long as the modulus, so its size equals the cipher block.
        EXPECT_EQ(asymmetricSign(*c.policy, privateKey, "data").size(), c.cipherBlock);

        // Three and a half blocks: four encrypted blocks that decrypt to the same bytes.
        std::string plain(c.plainBlock * 7 / 2, '\0');
        // Worked example: 214 × 7 / 2 = 749 bytes, which is three full blocks of 214 plus 107, so
        // it encrypts to four cipher blocks, 4 × 256 = 1024 bytes. The i * 7 pattern makes
        // neighbouring bytes differ, so swapped or dropped blocks show up in the comparison.
        for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
        const std::string encrypted = asymmetricEncrypt(*c.policy, publicKey, plain);
        EXPECT_EQ(encrypted.size(), 4 * c.cipherBlock);
        EXPECT_EQ(asymmetricDecrypt(*c.policy, privateKey, encrypted), plain);
    }
}

TEST(OpcuaSecurityPolicyTest, AsymmetricAlgorithmsAreThoseThePolicyNames) {
    const auto& identity = testIdentity("client");
    const AsymmetricKey publicKey = AsymmetricKey::fromCertificate(identity.certificate);
    const AsymmetricKey privateKey = AsymmetricKey::fromPrivateKey(identity.privateKey);
    const AsymmetricKey otherKey =
        AsymmetricKey::fromCertificate(testIdentity("server").certificate);
    const std::string data = "the signed bytes of a chunk";
    const SecurityPolicy& pkcs15 = securityPolicyBasic256Sha256();
    const SecurityPolicy& pss = securityPolicyAes256Sha256RsaPss();

    // Each signature must pass OpenSSL's own check and the library's. It must fail once the data
    // gains a byte, once the key is another certificate's, or once the signature loses its first
    // byte.
    for (const SecurityPolicy* policy : SECURED_POLICIES) {
        SCOPED_TRACE(policy->name);
        const std::string signature = asymmetricSign(*policy, privateKey, data);
        EXPECT_TRUE(opensslVerifies(*policy, publicKey, data, signature));
        EXPECT_TRUE(asymmetricVerify(*policy, publicKey, data, signature));
        EXPECT_FALSE(asymmetricVerify(*policy, publicKey, data + "!", signature));
        EXPECT_FALSE(asymmetricVerify(*policy, otherKey, data, signature));
        EXPECT_FALSE(asymmetricVerify(*policy, publicKey, data, signature.substr(1)));
    }
    // PKCS#1 v1.5 and PSS are not interchangeable, nor are OAEP with SHA-1 and with SHA-256.
    EXPECT_FALSE(asymmetricVerify(pss, publicKey, data, asymmetricSign(pkcs15, privateKey, data)));
    EXPECT_FALSE(asymmetricVerify(pkcs15, publicKey, data, asymmetricSign(pss, privateKey, data)));
    // Encrypting under one policy's OAEP digest and decrypting under the other's must throw
    // BadSecurityChecksFailed rather than return wrong bytes.
    EXPECT_EQ(errorCode([&] {
                  asymmetricDecrypt(pss, privateKey, asymmetricEncrypt(pkcs15, publicKey, data));
              }),
              status::BadSecurityChecksFailed);
    EXPECT_EQ(errorCode([&] {
                  asymmetricDecrypt(pkcs15, privateKey, asymmetricEncrypt(pss, publicKey, data));
              }),
              status::BadSecurityChecksFailed);
    // 255 bytes is one short of the 256-byte block of a 2048-bit key, so this is no valid cipher
    // text.
    EXPECT_EQ(errorCode([&] { asymmetricDecrypt(pkcs15, privateKey, std::string(255, 'x')); }),
              status::BadSecurityChecksFailed);
}

}  // namespace
