#include "opcua/KeyDerivation.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacContextDeleter {
    void operator()(EVP_MAC_CTX* context) const { EVP_MAC_CTX_free(context); }
};
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, MacContextDeleter>;

constexpr std::size_t SHA256_SIZE = 32;
// Far beyond any key set; keeps a wrong length from allocating without bound.
constexpr std::size_t MAX_DERIVED_LENGTH = 4096;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw StatusCodeError(status::BadSecurityChecksFailed, what);
}

const unsigned char* bytes(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

// HMAC-SHA256 under one key for several inputs: the key is set up once and the context copied.
class HmacSha256 {
  public:
    explicit HmacSha256(std::string_view key) {
        const std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac) fail("no HMAC");
        m_keyed.reset(EVP_MAC_CTX_new(mac.get()));
        char digest[] = "SHA256";
        const OSSL_PARAM parameters[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
        };
        // An empty secret is a valid HMAC key; OpenSSL wants a non-null pointer for it.
        static const unsigned char none = 0;
        if (!m_keyed || EVP_MAC_init(m_keyed.get(), key.empty() ? &none : bytes(key), key.size(),
                                     parameters) != 1) {
            fail("HMAC setup");
        }
    }

    // HMAC(key, first + second), appended to out.
    void append(std::string_view first, std::string_view second, std::string& out) const {
        const MacContextPtr context(EVP_MAC_CTX_dup(m_keyed.get()));
        unsigned char mac[SHA256_SIZE];
        std::size_t length = 0;
        if (!context || EVP_MAC_update(context.get(), bytes(first), first.size()) != 1 ||
            EVP_MAC_update(context.get(), bytes(second), second.size()) != 1 ||
            EVP_MAC_final(context.get(), mac, &length, sizeof mac) != 1 || length != sizeof mac) {
            fail("HMAC-SHA256");
        }
        out.append(reinterpret_cast<const char*>(mac), length);
    }

  private:
    MacContextPtr m_keyed;
};

}  // namespace

std::string pSha256(std::string_view secret, std::string_view seed, std::size_t length) {
    if (length > MAX_DERIVED_LENGTH) fail("derived length too large");
    const HmacSha256 hmac(secret);
    std::string output;
    output.reserve(length + SHA256_SIZE);
    std::string a(seed);  // A(0)
    while (output.size() < length) {
        std::string next;
        hmac.append(a, {}, next);  // A(i)
        a = std::move(next);
        hmac.append(a, seed, output);
    }
    output.resize(length);
    return output;
}

SymmetricKeys deriveSymmetricKeys(const SecurityPolicy& policy, std::string_view secret,
                                  std::string_view seed) {
    const std::size_t signing = SYMMETRIC_SIGNING_KEY_LENGTH;
    const std::size_t encrypting = policy.encryptingKeyLength;
    const std::string material = pSha256(secret, seed, signing + encrypting + SYMMETRIC_BLOCK_SIZE);
    SymmetricKeys keys;
    keys.signingKey = material.substr(0, signing);
    keys.encryptingKey = material.substr(signing, encrypting);
    keys.initializationVector = material.substr(signing + encrypting, SYMMETRIC_BLOCK_SIZE);
    return keys;
}

ChannelKeys deriveChannelKeys(const SecurityPolicy& policy, std::string_view clientNonce,
                              std::string_view serverNonce) {
    if (policy.isNone()) {
        throw StatusCodeError(status::BadSecurityPolicyRejected, "no keys for the policy None");
    }
    if (clientNonce.size() != policy.nonceLength || serverNonce.size() != policy.nonceLength) {
        throw StatusCodeError(status::BadNonceInvalid, "nonce of a wrong length");
    }
    ChannelKeys keys;
    keys.client = deriveSymmetricKeys(policy, serverNonce, clientNonce);
    keys.server = deriveSymmetricKeys(policy, clientNonce, serverNonce);
    return keys;
}

}  // namespace opcua
