#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's X.509 objects as the certificate store reads them.
namespace opcua::x509 {

struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using CertificatePtr = std::unique_ptr<X509, CertificateFree>;

// The certificates of a DER blob: one, or several one after the other (a certificate followed by
// its issuers, as OPC UA sends a chain; OPC UA Part 6, 6.2.3). Empty when any byte belongs to no
// certificate or the blob holds more than maxCount of them.
std::vector<CertificatePtr> fromDer(std::string_view der, std::size_t maxCount = 8);
// Every certificate of a PEM text (other blocks are passed over); empty when a certificate block
// is damaged.
std::vector<CertificatePtr> fromPem(std::string_view pem);
std::string toDer(X509* certificate);

// The digest of the DER encoding in upper-case hex without separators.
std::string fingerprint(X509* certificate, const EVP_MD* digest);
// "CN=server,O=Example,C=DE" (RFC 2253, UTF-8 kept).
std::string subject(X509* certificate);
// The first common name of the subject, empty when there is none.
std::string commonName(X509* certificate);
// The URIs among the subject alternative names.
std::vector<std::string> uris(X509* certificate);
// "2025-01-31T12:00:00Z"; empty when OpenSSL cannot read the time.
std::string isoTime(const ASN1_TIME* time);

}  // namespace opcua::x509
