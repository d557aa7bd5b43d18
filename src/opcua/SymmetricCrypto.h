#pragma once

#include <cstddef>
#include <memory>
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

// The symmetric algorithms of the RSA policies through OpenSSL's EVP interface, with the contexts
// for one set of keys made once: a channel signs and encrypts every chunk under the same keys
// until the next token, and setting a context up again for each chunk would cost more than the
// cryptography of a small chunk itself. A key of the wrong length and an OpenSSL failure throw
// StatusCodeError BadSecurityChecksFailed.
//
// The contexts are reused by every call, so one cipher serves one thread at a time (a channel
// keeps one per direction). Implicitly made from SymmetricKeys where a single use is all there
// is.
class SymmetricCipher {
  public:
    SymmetricCipher();  // no keys: every use throws
    SymmetricCipher(const SymmetricKeys& keys);
    SymmetricCipher(SymmetricCipher&&) noexcept;
    SymmetricCipher& operator=(SymmetricCipher&&) noexcept;
    ~SymmetricCipher();

    bool hasKeys() const { return m_contexts != nullptr; }

    // HMAC-SHA256 of data under the signing key: 32 bytes.
    std::string sign(std::string_view data) const;
    // The signature of data into out (SYMMETRIC_SIGNATURE_SIZE bytes).
    void signInto(std::string_view data, char* out) const;
    // True when signature is the HMAC of data; compared in constant time.
    bool verify(std::string_view data, std::string_view signature) const;

    // AES-CBC (AES-128 or AES-256 after the length of the encrypting key) with the keys' IV and
    // no padding of its own: data must be a whole number of 16-byte blocks, and is replaced by
    // the result of the same length.
    void encryptInPlace(char* data, std::size_t size) const;
    void decryptInPlace(char* data, std::size_t size) const;

  private:
    struct Contexts;
    std::unique_ptr<Contexts> m_contexts;
};

// Single uses, for the key derivation and the tests.
std::string symmetricSign(const SymmetricKeys& keys, std::string_view data);
bool symmetricVerify(const SymmetricKeys& keys, std::string_view data, std::string_view signature);
std::string symmetricEncrypt(const SymmetricKeys& keys, std::string_view plain);
std::string symmetricDecrypt(const SymmetricKeys& keys, std::string_view encrypted);

}  // namespace opcua
