#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace opcua {

// An RSA key held by OpenSSL (an EVP_PKEY), either the public key of a certificate or a private
// key. Copies share the key; the last copy frees it. A default-constructed key is empty.
class AsymmetricKey {
  public:
    AsymmetricKey() = default;

    // The public key of an X.509 certificate, DER (the first certificate of a DER chain) or PEM.
    // Throws StatusCodeError BadCertificateInvalid when it is unreadable or not an RSA key.
    static AsymmetricKey fromCertificate(std::string_view certificate);
    // An unencrypted private key, PEM or DER (PKCS#8 or the traditional RSA form). Throws
    // StatusCodeError BadCertificateInvalid when it is unreadable or not an RSA key.
    static AsymmetricKey fromPrivateKey(std::string_view privateKey);

    bool empty() const { return !m_key; }
    // Bytes of the modulus: the size of a signature and of one encrypted block.
    std::size_t size() const;
    int bits() const;
    EVP_PKEY* get() const { return m_key.get(); }

  private:
    explicit AsymmetricKey(EVP_PKEY* key);

    std::shared_ptr<EVP_PKEY> m_key;
};

// The DER bytes of the first certificate in certificate (DER, a DER chain, or PEM). Throws
// StatusCodeError BadCertificateInvalid when there is none.
std::string certificateDer(std::string_view certificate);

// The SHA-1 thumbprint (20 bytes) of the DER encoding of the first certificate in certificate
// (OPC UA Part 6, 6.7.2.3: the ReceiverCertificateThumbprint).
std::string certificateThumbprint(std::string_view certificate);

}  // namespace opcua
