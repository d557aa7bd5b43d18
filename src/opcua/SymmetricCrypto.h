#pragma once

#include <string>
#include <string_view>

namespace opcua {

// The keys one side of a secure channel signs and encrypts its chunks with (OPC UA Part 6, 6.7.5):
// derived from the nonces of an OpenSecureChannel exchange, see KeyDerivation.h.
struct SymmetricKeys {
    std::string signingKey;            // HMAC-SHA256 key, 32 bytes
    std::string encryptingKey;         // AES key, 16 or 32 bytes
    std::string initializationVector;  // AES-CBC IV, 16 bytes

    bool operator==(const SymmetricKeys&) const = default;
};

// The symmetric algorithms of the RSA policies through OpenSSL's EVP interface. A key of the
// wrong length and an OpenSSL failure throw StatusCodeError BadSecurityChecksFailed.

// HMAC-SHA256 of data under keys.signingKey: 32 bytes.
std::string symmetricSign(const SymmetricKeys& keys, std::string_view data);
// True when signature is the HMAC of data; compared in constant time.
bool symmetricVerify(const SymmetricKeys& keys, std::string_view data, std::string_view signature);

// AES-CBC (AES-128 or AES-256 after the length of keys.encryptingKey) with
// keys.initializationVector and no padding: data must be a whole number of 16-byte blocks, and the
// result has the same length.
std::string symmetricEncrypt(const SymmetricKeys& keys, std::string_view plain);
std::string symmetricDecrypt(const SymmetricKeys& keys, std::string_view encrypted);

}  // namespace opcua
