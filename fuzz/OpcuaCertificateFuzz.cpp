// Feeds arbitrary bytes to the reading of a server certificate, as a server sends it in its
// endpoint and in OpenSecureChannel: one DER certificate or a chain of them. Every certificate
// read is described as the store lists it, and its DER encoding must read back as the same
// certificate.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "opcua/X509Helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace x509 = opcua::x509;
    const std::string_view der(reinterpret_cast<const char*>(data), size);
    for (const x509::CertificatePtr& certificate : x509::fromDer(der)) {
        const std::string thumbprint = x509::fingerprint(certificate.get(), EVP_sha1());
        x509::fingerprint(certificate.get(), EVP_sha256());
        x509::subject(certificate.get());
        x509::commonName(certificate.get());
        x509::uris(certificate.get());
        x509::isoTime(X509_get0_notBefore(certificate.get()));
        x509::isoTime(X509_get0_notAfter(certificate.get()));

        const auto again = x509::fromDer(x509::toDer(certificate.get()), 1);
        if (again.size() != 1 || x509::fingerprint(again.front().get(), EVP_sha1()) != thumbprint) {
            std::abort();
        }
    }
    return 0;
}
