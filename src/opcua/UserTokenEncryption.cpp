#include "opcua/UserTokenEncryption.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// OAEP with SHA-1 takes 2 * 20 + 2 bytes of every block for its padding.
constexpr std::size_t OAEP_SHA1_OVERHEAD = 42;

struct KeyContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

[[noreturn]] void fail(const char* what) {
    throw StatusCodeError(status::BadCertificateInvalid, what);
}

}  // namespace

std::string encryptUserPassword(std::string_view serverCertificate, std::string_view password,
                                std::string_view serverNonce) {
    const auto* der = reinterpret_cast<const unsigned char*>(serverCertificate.data());
    const std::unique_ptr<X509, CertificateDeleter> certificate(
        d2i_X509(nullptr, &der, static_cast<long>(serverCertificate.size())));
    if (!certificate) fail("server certificate unreadable");
    const std::unique_ptr<EVP_PKEY, KeyDeleter> key(X509_get_pubkey(certificate.get()));
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) fail("server key is not RSA");
    const std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> context(
        EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0) {
        fail("RSA-OAEP setup");
    }

    BinaryWriter plain;
    plain.writeUInt32(static_cast<uint32_t>(password.size() + serverNonce.size()));
    plain.writeBytes(password);
    plain.writeBytes(serverNonce);

    const auto keyBytes = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));
    if (keyBytes <= OAEP_SHA1_OVERHEAD) fail("server key too small");
    const std::size_t blockSize = keyBytes - OAEP_SHA1_OVERHEAD;
    std::string encrypted;
    const std::string& input = plain.bytes();
    for (std::size_t offset = 0; offset < input.size(); offset += blockSize) {
        const std::size_t part = std::min(blockSize, input.size() - offset);
        std::string block(keyBytes, '\0');
        std::size_t written = block.size();
        if (EVP_PKEY_encrypt(
                context.get(), reinterpret_cast<unsigned char*>(block.data()), &written,
                reinterpret_cast<const unsigned char*>(input.data() + offset), part) <= 0) {
            fail("RSA-OAEP encryption");
        }
        encrypted.append(block.data(), written);
    }
    return encrypted;
}

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw StatusCodeError(status::BadInternalError, "no random bytes");
    }
    return bytes;
}

}  // namespace opcua
