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

std::string aesCbc(const SymmetricKeys& keys, std::string_view input, bool encrypt) {
    const EVP_CIPHER* cipher = nullptr;
    if (keys.encryptingKey.size() == 16) cipher = aes128Cbc();
    if (keys.encryptingKey.size() == 32) cipher = aes256Cbc();
    if (cipher == nullptr) fail("AES key of a wrong length");
    if (keys.initializationVector.size() != SYMMETRIC_BLOCK_SIZE) fail("IV of a wrong length");
    if (input.size() % SYMMETRIC_BLOCK_SIZE != 0 || input.size() > INT32_MAX) {
        fail("AES-CBC data not a whole number of blocks");
    }
    const std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex(context.get(), cipher, nullptr, bytes(keys.encryptingKey),
                          bytes(keys.initializationVector), encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) {
        fail("AES-CBC setup");
    }
    std::string output(input.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    int written = 0;
    int final = 0;
    if (EVP_CipherUpdate(context.get(), out, &written, bytes(input),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out + written, &final) != 1 ||
        static_cast<std::size_t>(written) + static_cast<std::size_t>(final) != input.size()) {
        fail("AES-CBC");
    }
    return output;
}

}  // namespace

std::string symmetricSign(const SymmetricKeys& keys, std::string_view data) {
    if (keys.signingKey.size() != SYMMETRIC_SIGNING_KEY_LENGTH) fail("HMAC key of a wrong length");
    std::string mac(SYMMETRIC_SIGNATURE_SIZE, '\0');
    std::size_t length = 0;
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    const std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> context(
        hmac() == nullptr ? nullptr : EVP_MAC_CTX_new(hmac()));
    if (!context ||
        EVP_MAC_init(context.get(), bytes(keys.signingKey), keys.signingKey.size(), parameters) !=
            1 ||
        EVP_MAC_update(context.get(), bytes(data), data.size()) != 1 ||
        EVP_MAC_final(context.get(), reinterpret_cast<unsigned char*>(mac.data()), &length,
                      mac.size()) != 1 ||
        length != mac.size()) {
        fail("HMAC-SHA256");
    }
    return mac;
}

bool symmetricVerify(const SymmetricKeys& keys, std::string_view data, std::string_view signature) {
    const std::string expected = symmetricSign(keys, data);
    return signature.size() == expected.size() &&
           CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) == 0;
}

std::string symmetricEncrypt(const SymmetricKeys& keys, std::string_view plain) {
    return aesCbc(keys, plain, true);
}

std::string symmetricDecrypt(const SymmetricKeys& keys, std::string_view encrypted) {
    return aesCbc(keys, encrypted, false);
}

}  // namespace opcua
