#include "opcua/SymmetricCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "opcua/SecurityPolicy.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};

// The algorithms, fetched from the provider once: a fetch at every chunk would cost more than
// the cryptography of a small chunk itself.
const EVP_CIPHER* aes128Cbc() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    return cipher;
}

const EVP_CIPHER* aes256Cbc() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return cipher;
}

EVP_MAC* hmac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw StatusCodeError(status::BadSecurityChecksFailed, what);
}

const unsigned char* bytes(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

void checkBlocks(std::size_t size) {
    if (size % SYMMETRIC_BLOCK_SIZE != 0 || size > INT32_MAX) {
        fail("AES-CBC data not a whole number of blocks");
    }
}

}  // namespace

struct SymmetricCipher::Contexts {
    std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> mac;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> encrypt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> decrypt;
    std::string initializationVector;

    // Back to the IV with the key schedule kept, as every chunk starts from it.
    void cbc(EVP_CIPHER_CTX* context, char* data, std::size_t size) const {
        checkBlocks(size);
        auto* bytes = reinterpret_cast<unsigned char*>(data);
        int written = 0;
        int final = 0;
        if (EVP_CipherInit_ex(context, nullptr, nullptr, nullptr,
                              reinterpret_cast<const unsigned char*>(initializationVector.data()),
                              -1) != 1 ||
            EVP_CipherUpdate(context, bytes, &written, bytes, static_cast<int>(size)) != 1 ||
            EVP_CipherFinal_ex(context, bytes + written, &final) != 1 ||
            static_cast<std::size_t>(written) + static_cast<std::size_t>(final) != size) {
            fail("AES-CBC");
        }
    }
};

SymmetricCipher::SymmetricCipher() = default;
SymmetricCipher::SymmetricCipher(SymmetricCipher&&) noexcept = default;
SymmetricCipher& SymmetricCipher::operator=(SymmetricCipher&&) noexcept = default;
SymmetricCipher::~SymmetricCipher() = default;

SymmetricCipher::SymmetricCipher(const SymmetricKeys& keys) {
    if (keys.signingKey.size() != SYMMETRIC_SIGNING_KEY_LENGTH) fail("HMAC key of a wrong length");
    const EVP_CIPHER* cipher = nullptr;
    if (keys.encryptingKey.size() == 16) cipher = aes128Cbc();
    if (keys.encryptingKey.size() == 32) cipher = aes256Cbc();
    if (cipher == nullptr) fail("AES key of a wrong length");
    if (keys.initializationVector.size() != SYMMETRIC_BLOCK_SIZE) fail("IV of a wrong length");

    auto contexts = std::make_unique<Contexts>();
    contexts->initializationVector = keys.initializationVector;
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    contexts->mac.reset(hmac() == nullptr ? nullptr : EVP_MAC_CTX_new(hmac()));
    if (!contexts->mac || EVP_MAC_init(contexts->mac.get(), bytes(keys.signingKey),
                                       keys.signingKey.size(), parameters) != 1) {
        fail("HMAC-SHA256 setup");
    }
    const auto* key = bytes(keys.encryptingKey);
    const auto* iv = bytes(keys.initializationVector);
    contexts->encrypt.reset(EVP_CIPHER_CTX_new());
    contexts->decrypt.reset(EVP_CIPHER_CTX_new());
    if (!contexts->encrypt || !contexts->decrypt ||
        EVP_CipherInit_ex(contexts->encrypt.get(), cipher, nullptr, key, iv, 1) != 1 ||
        EVP_CipherInit_ex(contexts->decrypt.get(), cipher, nullptr, key, iv, 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(contexts->encrypt.get(), 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(contexts->decrypt.get(), 0) != 1) {
        fail("AES-CBC setup");
    }
    m_contexts = std::move(contexts);
}

void SymmetricCipher::signInto(std::string_view data, char* out) const {
    if (!m_contexts) fail("no symmetric keys");
    EVP_MAC_CTX* context = m_contexts->mac.get();
    std::size_t length = 0;
    // A null key starts the HMAC over with the key already set.
    if (EVP_MAC_init(context, nullptr, 0, nullptr) != 1 ||
        EVP_MAC_update(context, bytes(data), data.size()) != 1 ||
        EVP_MAC_final(context, reinterpret_cast<unsigned char*>(out), &length,
                      SYMMETRIC_SIGNATURE_SIZE) != 1 ||
        length != SYMMETRIC_SIGNATURE_SIZE) {
        fail("HMAC-SHA256");
    }
}

std::string SymmetricCipher::sign(std::string_view data) const {
    std::string mac(SYMMETRIC_SIGNATURE_SIZE, '\0');
    signInto(data, mac.data());
    return mac;
}

bool SymmetricCipher::verify(std::string_view data, std::string_view signature) const {
    char expected[SYMMETRIC_SIGNATURE_SIZE];
    signInto(data, expected);
    const bool same = signature.size() == SYMMETRIC_SIGNATURE_SIZE &&
                      CRYPTO_memcmp(expected, signature.data(), SYMMETRIC_SIGNATURE_SIZE) == 0;
    OPENSSL_cleanse(expected, sizeof expected);
    return same;
}

void SymmetricCipher::encryptInPlace(char* data, std::size_t size) const {
    if (!m_contexts) fail("no symmetric keys");
    m_contexts->cbc(m_contexts->encrypt.get(), data, size);
}

void SymmetricCipher::decryptInPlace(char* data, std::size_t size) const {
    if (!m_contexts) fail("no symmetric keys");
    m_contexts->cbc(m_contexts->decrypt.get(), data, size);
}

std::string symmetricSign(const SymmetricKeys& keys, std::string_view data) {
    return SymmetricCipher(keys).sign(data);
}

bool symmetricVerify(const SymmetricKeys& keys, std::string_view data, std::string_view signature) {
    return SymmetricCipher(keys).verify(data, signature);
}

std::string symmetricEncrypt(const SymmetricKeys& keys, std::string_view plain) {
    std::string data(plain);
    SymmetricCipher(keys).encryptInPlace(data.data(), data.size());
    return data;
}

std::string symmetricDecrypt(const SymmetricKeys& keys, std::string_view encrypted) {
    std::string data(encrypted);
    SymmetricCipher(keys).decryptInPlace(data.data(), data.size());
    return data;
}

}  // namespace opcua
