// The client certificate and the encryption of user passwords, checked with OpenSSL directly.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "opcua/BinaryReader.h"
#include "opcua/Certificate.h"
#include "opcua/UserTokenEncryption.h"

using namespace opcua;

namespace {

struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using CertificatePtr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

CertificatePtr parseDer(const std::string& der) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    return CertificatePtr(d2i_X509(nullptr, &data, static_cast<long>(der.size())));
}

KeyPtr parsePrivateKeyDer(const std::string& der) {
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    return KeyPtr(d2i_AutoPrivateKey(nullptr, &data, static_cast<long>(der.size())));
}

std::string subjectLine(X509* certificate) {
    char line[512];
    X509_NAME_oneline(X509_get_subject_name(certificate), line, sizeof line);
    return line;
}

std::vector<std::string> altNames(X509* certificate) {
    std::vector<std::string> names;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; general && i < sk_GENERAL_NAME_num(general); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
        int type = 0;
        const auto* text = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
        const std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                                static_cast<std::size_t>(ASN1_STRING_length(text)));
        names.push_back((type == GEN_DNS ? "DNS:" : type == GEN_URI ? "URI:" : "?:") + value);
    }
    GENERAL_NAMES_free(general);
    return names;
}

CertificateOptions clientOptions() {
    CertificateOptions options;
    options.subject = {"C=DE", "O=open62541pp", "CN=open62541ppClient@vantrel-host"};
    options.subjectAltNames = {"DNS:192.168.0.1", "URI:urn:unconfigured:application"};
    return options;
}

TEST(OpcuaCertificateTest, SelfSignedV3CertificateCarriesTheRequestedNames) {
    const CertificateAndKey created = createCertificate(clientOptions());

    const CertificatePtr certificate = parseDer(created.certificate);
    ASSERT_TRUE(certificate);
    EXPECT_EQ(X509_get_version(certificate.get()), 2);  // v3
    EXPECT_EQ(subjectLine(certificate.get()),
              "/C=DE/O=open62541pp/CN=open62541ppClient@vantrel-host");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate.get()),
                            X509_get_issuer_name(certificate.get())),
              0);
    EXPECT_EQ(altNames(certificate.get()),
              (std::vector<std::string>{"DNS:192.168.0.1", "URI:urn:unconfigured:application"}));

    KeyPtr publicKey(X509_get_pubkey(certificate.get()));
    EXPECT_EQ(EVP_PKEY_base_id(publicKey.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), 2048);
    EXPECT_EQ(X509_verify(certificate.get(), publicKey.get()), 1);  // signed by its own key

    const KeyPtr privateKey = parsePrivateKeyDer(created.privateKey);
    ASSERT_TRUE(privateKey);
    EXPECT_EQ(X509_check_private_key(certificate.get(), privateKey.get()), 1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate.get())), -1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(certificate.get())), 1);
}

TEST(OpcuaCertificateTest, PemFormatAndOtherKeySizes) {
    CertificateOptions options = clientOptions();
    options.format = CertificateOptions::Format::PEM;
    options.keySizeBits = 1024;
    const CertificateAndKey created = createCertificate(options);
    EXPECT_EQ(created.certificate.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_EQ(created.privateKey.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

    BIO* bio =
        BIO_new_mem_buf(created.certificate.data(), static_cast<int>(created.certificate.size()));
    const CertificatePtr certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_TRUE(certificate);
    const KeyPtr key(X509_get_pubkey(certificate.get()));
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
}

TEST(OpcuaCertificateTest, UnknownEntriesAreRefused) {
    const std::vector<std::pair<const char*, CertificateOptions>> cases = [] {
        std::vector<std::pair<const char*, CertificateOptions>> list;
        CertificateOptions noEquals = clientOptions();
        noEquals.subject.push_back("CN");
        list.emplace_back("subject entry without a value", noEquals);
        CertificateOptions unknownField = clientOptions();
        unknownField.subject.push_back("XYZZY=1");
        list.emplace_back("unknown subject field", unknownField);
        CertificateOptions unknownName = clientOptions();
        unknownName.subjectAltNames.push_back("FOO:bar");
        list.emplace_back("unknown alternative name kind", unknownName);
        return list;
    }();
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(createCertificate(options), std::runtime_error);
    }
}

TEST(OpcuaCertificateTest, PasswordIsEncryptedWithRsaOaepOverLengthPasswordAndNonce) {
    const CertificateAndKey server = createCertificate(clientOptions());
    const KeyPtr privateKey = parsePrivateKeyDer(server.privateKey);
    struct Case {
        const char* name;
        std::string password;
    };
    const Case cases[] = {
        {"short", "Secret-42"},
        {"empty", ""},
        {"longer than one block", std::string(400, 'p')},
    };
    const std::string nonce = randomBytes(32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string encrypted = encryptUserPassword(securityPolicyBasic256Sha256(),
                                                          server.certificate, c.password, nonce);
        ASSERT_EQ(encrypted.size() % 256, 0u);

        std::string plain;
        for (std::size_t offset = 0; offset < encrypted.size(); offset += 256) {
            EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(privateKey.get(), nullptr);
            ASSERT_GT(EVP_PKEY_decrypt_init(context), 0);
            ASSERT_GT(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING), 0);
            ASSERT_GT(EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()), 0);
            std::string block(256, '\0');
            std::size_t length = block.size();
            ASSERT_GT(EVP_PKEY_decrypt(
                          context, reinterpret_cast<unsigned char*>(block.data()), &length,
                          reinterpret_cast<const unsigned char*>(encrypted.data() + offset), 256),
                      0);
            EVP_PKEY_CTX_free(context);
            plain.append(block.data(), length);
        }
        BinaryReader reader(plain);
        EXPECT_EQ(reader.readUInt32(), c.password.size() + nonce.size());
        EXPECT_EQ(reader.readBytes(c.password.size()), c.password);
        EXPECT_EQ(reader.readBytes(nonce.size()), nonce);
        EXPECT_TRUE(reader.atEnd());
    }
    EXPECT_ANY_THROW(
        encryptUserPassword(securityPolicyBasic256Sha256(), "not a certificate", "x", nonce));
}

}  // namespace
