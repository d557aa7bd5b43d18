#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace testsupport {

// A certificate authority of a test, made with the openssl command line: a CA certificate and
// the server and client certificates it issues, as PEM files in a folder of its own (readable
// by everyone, for a broker that drops its privileges). A step that fails throws with what
// openssl said.
class CertificateAuthority {
  public:
    enum class Validity { VALID, EXPIRED };

    struct Issued {
        std::string certificate;  // PEM file
        std::string key;          // PEM file, encrypted when a key password was given
    };

    explicit CertificateAuthority(const std::string& commonName = "Vantrel Test CA");

    const std::string& certificate() const { return m_certificate; }
    // A certificate for `commonName` with the subject alternative names (an openssl list such
    // as "IP:127.0.0.1,DNS:localhost"), good for servers and clients. EXPIRED: valid only in
    // January 2020.
    Issued issue(const std::string& commonName, const std::string& subjectAltNames,
                 Validity validity = Validity::VALID, const std::string& keyPassword = "");

  private:
    void run(const std::vector<std::string>& argv);

    TempDir m_dir{"vantrel-ca"};
    std::string m_certificate;
    std::string m_key;
    int m_issued = 0;
};

// What the tests of secured brokers need: the broker's certificate for 127.0.0.1 and
// localhost, one from another CA, one for another host name, an expired one, and a client
// certificate for `clientName` (a broker that requires certificates takes it as the user name)
// with its key encrypted by `keyPassword`.
struct BrokerCertificates {
    BrokerCertificates(const std::string& clientName, const std::string& keyPassword);

    CertificateAuthority ca{"Vantrel Test CA"};
    CertificateAuthority otherCa{"Another CA"};
    CertificateAuthority::Issued server;
    CertificateAuthority::Issued foreign;
    CertificateAuthority::Issued otherHost;
    CertificateAuthority::Issued expired;
    CertificateAuthority::Issued client;
};

}  // namespace testsupport
