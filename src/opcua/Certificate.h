#pragma once

#include <string>
#include <vector>

namespace opcua {

struct CertificateOptions {
    enum class Format { DER, PEM };

    // Subject name entries, "C=DE", "O=Example", "CN=client@host".
    std::vector<std::string> subject;
    // Subject alternative names in OpenSSL notation, "DNS:host", "URI:urn:example", "IP:10.0.0.1".
    std::vector<std::string> subjectAltNames;
    int keySizeBits = 2048;
    int validityDays = 3650;
    Format format = Format::DER;
};

struct CertificateAndKey {
    std::string certificate;  // X.509 v3, in the requested format
    std::string privateKey;   // PKCS#8, in the requested format
};

// A self-signed RSA application instance certificate for this client (OPC UA Part 6, 6.2.2),
// signed with SHA-256. Throws std::runtime_error when OpenSSL refuses an entry or a step.
CertificateAndKey createCertificate(const CertificateOptions& options);

}  // namespace opcua
