#include "opcua/AsymmetricKey.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using CertificatePtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

[[noreturn]] void fail(const char* what) {
    ERR_clear_error();
    throw StatusCodeError(status::BadCertificateInvalid, what);
}

bool isPem(std::string_view bytes) { return bytes.find("-----BEGIN ") != std::string_view::npos; }

BioPtr memoryBio(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) fail("key material too large");
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) fail("no memory for the key material");
    return bio;
}

// The first certificate; derLength is set to its length when the input is DER.
CertificatePtr readCertificate(std::string_view certificate, std::size_t* derLength = nullptr) {
    if (certificate.size() > static_cast<std::size_t>(INT32_MAX)) fail("certificate too large");
    CertificatePtr parsed;
    if (isPem(certificate)) {
        const BioPtr bio = memoryBio(certificate);
        parsed.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    } else {
        // d2i_X509 reads the first certificate and leaves any chain behind it alone.
        const auto* start = reinterpret_cast<const unsigned char*>(certificate.data());
        const unsigned char* end = start;
        parsed.reset(d2i_X509(nullptr, &end, static_cast<long>(certificate.size())));
        if (derLength != nullptr) *derLength = static_cast<std::size_t>(end - start);
    }
    if (!parsed) fail("certificate unreadable");
    return parsed;
}

}  // namespace

AsymmetricKey::AsymmetricKey(EVP_PKEY* key) : m_key(key, EVP_PKEY_free) {
    // Decoders tried before the one that matched leave their errors behind.
    ERR_clear_error();
    if (!m_key) fail("key unreadable");
    if (!EVP_PKEY_is_a(m_key.get(), "RSA")) fail("key is not an RSA key");
}

AsymmetricKey AsymmetricKey::fromCertificate(std::string_view certificate) {
    const CertificatePtr parsed = readCertificate(certificate);
    return AsymmetricKey(X509_get_pubkey(parsed.get()));
}

AsymmetricKey AsymmetricKey::fromPrivateKey(std::string_view privateKey) {
    if (privateKey.size() > static_cast<std::size_t>(INT32_MAX)) fail("private key too large");
    EVP_PKEY* key = nullptr;
    if (isPem(privateKey)) {
        const BioPtr bio = memoryBio(privateKey);
        key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    } else {
        const auto* der = reinterpret_cast<const unsigned char*>(privateKey.data());
        key = d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(privateKey.size()));
    }
    return AsymmetricKey(key);
}

std::size_t AsymmetricKey::size() const {
    return m_key ? static_cast<std::size_t>(EVP_PKEY_get_size(m_key.get())) : 0;
}

int AsymmetricKey::bits() const { return m_key ? EVP_PKEY_get_bits(m_key.get()) : 0; }

std::string certificateDer(std::string_view certificate) {
    std::size_t derLength = 0;
    const CertificatePtr parsed = readCertificate(certificate, &derLength);
    // DER input is kept byte for byte: the thumbprint is over the bytes the peer sent.
    if (derLength != 0) return std::string(certificate.substr(0, derLength));
    unsigned char* der = nullptr;
    const int length = i2d_X509(parsed.get(), &der);
    if (length <= 0) fail("certificate not encodable");
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

std::string certificateThumbprint(std::string_view certificate) {
    const std::string der = certificateDer(certificate);
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                   EVP_sha1(), nullptr) != 1) {
        fail("SHA-1 of the certificate");
    }
    digest.resize(length);
    return digest;
}

}  // namespace opcua
