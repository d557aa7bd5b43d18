#include "opcua/AsymmetricCrypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

struct ContextDeleter {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, ContextDeleter>;

constexpr std::size_t PSS_SALT_LENGTH = 32;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw StatusCodeError(status::BadSecurityChecksFailed, what);
}

const unsigned char* bytes(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}
unsigned char* bytes(std::string& data) { return reinterpret_cast<unsigned char*>(data.data()); }

ContextPtr newContext(const AsymmetricKey& key) {
    if (key.empty()) fail("no key");
    ContextPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!context) fail("no key context");
    return context;
}

std::string sha256(std::string_view data) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), bytes(digest), &length, EVP_sha256(), nullptr) != 1) {
        fail("SHA-256");
    }
    digest.resize(length);
    return digest;
}

// Padding and digest settings of a context set up for signing or verifying.
bool setSignatureParameters(EVP_PKEY_CTX* context, const SecurityPolicy& policy) {
    if (EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) <= 0) return false;
    switch (policy.asymmetricSignature) {
        case AsymmetricSignatureAlgorithm::RsaPkcs15Sha256:
            return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0;
        case AsymmetricSignatureAlgorithm::RsaPssSha256:
            return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PSS_PADDING) > 0 &&
                   EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha256()) > 0 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(context, static_cast<int>(PSS_SALT_LENGTH)) > 0;
        case AsymmetricSignatureAlgorithm::None:
            break;
    }
    return false;
}

const EVP_MD* oaepDigest(const SecurityPolicy& policy) {
    switch (policy.asymmetricEncryption) {
        case AsymmetricEncryptionAlgorithm::RsaOaepSha1:
            return EVP_sha1();
        case AsymmetricEncryptionAlgorithm::RsaOaepSha256:
            return EVP_sha256();
        case AsymmetricEncryptionAlgorithm::None:
            break;
    }
    fail("the policy has no asymmetric encryption");
}

bool setEncryptionParameters(EVP_PKEY_CTX* context, const SecurityPolicy& policy) {
    const EVP_MD* digest = oaepDigest(policy);
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(context, digest) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(context, digest) > 0;
}

}  // namespace

std::string asymmetricSign(const SecurityPolicy& policy, const AsymmetricKey& privateKey,
                           std::string_view data) {
    const std::string digest = sha256(data);
    const ContextPtr context = newContext(privateKey);
    if (EVP_PKEY_sign_init(context.get()) <= 0 || !setSignatureParameters(context.get(), policy)) {
        fail("signature setup");
    }
    std::string signature(privateKey.size(), '\0');
    std::size_t length = signature.size();
    if (EVP_PKEY_sign(context.get(), bytes(signature), &length, bytes(digest), digest.size()) <=
        0) {
        fail("signature");
    }
    signature.resize(length);
    return signature;
}

bool asymmetricVerify(const SecurityPolicy& policy, const AsymmetricKey& publicKey,
                      std::string_view data, std::string_view signature) {
    if (signature.size() != publicKey.size()) return false;
    const std::string digest = sha256(data);
    const ContextPtr context = newContext(publicKey);
    if (EVP_PKEY_verify_init(context.get()) <= 0 ||
        !setSignatureParameters(context.get(), policy)) {
        fail("verification setup");
    }
    const bool valid = EVP_PKEY_verify(context.get(), bytes(signature), signature.size(),
                                       bytes(digest), digest.size()) == 1;
    ERR_clear_error();
    return valid;
}

std::size_t asymmetricPlainTextBlockSize(const SecurityPolicy& policy, const AsymmetricKey& key) {
    const std::size_t overhead =
        2 * static_cast<std::size_t>(EVP_MD_get_size(oaepDigest(policy))) + 2;
    if (key.size() <= overhead) fail("key too small for RSA-OAEP");
    return key.size() - overhead;
}

std::string asymmetricEncrypt(const SecurityPolicy& policy, const AsymmetricKey& publicKey,
                              std::string_view plain) {
    const std::size_t plainBlock = asymmetricPlainTextBlockSize(policy, publicKey);
    const std::size_t cipherBlock = publicKey.size();
    const ContextPtr context = newContext(publicKey);
    if (EVP_PKEY_encrypt_init(context.get()) <= 0 ||
        !setEncryptionParameters(context.get(), policy)) {
        fail("encryption setup");
    }
    const std::size_t blocks = (plain.size() + plainBlock - 1) / plainBlock;
    std::string encrypted(blocks * cipherBlock, '\0');
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::string_view part = plain.substr(block * plainBlock, plainBlock);
        std::size_t length = cipherBlock;
        if (EVP_PKEY_encrypt(context.get(), bytes(encrypted) + block * cipherBlock, &length,
                             bytes(part), part.size()) <= 0 ||
            length != cipherBlock) {
            fail("encryption");
        }
    }
    return encrypted;
}

std::string asymmetricDecrypt(const SecurityPolicy& policy, const AsymmetricKey& privateKey,
                              std::string_view encrypted) {
    const std::size_t plainBlock = asymmetricPlainTextBlockSize(policy, privateKey);
    const std::size_t cipherBlock = privateKey.size();
    if (encrypted.size() % cipherBlock != 0) fail("encrypted data not a whole number of blocks");
    const ContextPtr context = newContext(privateKey);
    if (EVP_PKEY_decrypt_init(context.get()) <= 0 ||
        !setEncryptionParameters(context.get(), policy)) {
        fail("decryption setup");
    }
    // OpenSSL wants room for a whole key size per block even though at most plainBlock come out.
    std::string plain;
    plain.reserve(encrypted.size() / cipherBlock * plainBlock);
    std::string block(cipherBlock, '\0');
    for (std::size_t offset = 0; offset < encrypted.size(); offset += cipherBlock) {
        std::size_t length = block.size();
        if (EVP_PKEY_decrypt(context.get(), bytes(block), &length, bytes(encrypted) + offset,
                             cipherBlock) <= 0 ||
            length > plainBlock) {
            fail("decryption");
        }
        plain.append(block.data(), length);
    }
    return plain;
}

}  // namespace opcua
