#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace opcuatest {

// A certificate and its private key, both PEM files.
struct PemPair {
    std::string certificate;
    std::string privateKey;
};

// Server certificates for the node-opcua peer (its --certificate and --private-key), made with
// the openssl command line in a temporary folder: self-signed or issued by a CA made here, within
// their validity period or long expired. Every call throws std::runtime_error with openssl's
// complaint when the command fails.
class PeerCertificates {
  public:
    enum class Validity { Current, Expired };

    PeerCertificates();

    // A self-signed CA (basicConstraints CA:TRUE) valid for a month.
    PemPair authority(const std::string& commonName);
    // A server certificate (RSA 2048, SHA-256) naming uri and 127.0.0.1 as subject alternative
    // names, self-signed when issuer is null; the file holds the certificate alone, not its
    // chain. An expired one was valid during 2020.
    PemPair server(const std::string& commonName, const std::string& uri,
                   const PemPair* issuer = nullptr, Validity validity = Validity::Current);

    // The certificate of a PEM file in DER form.
    std::string der(const PemPair& pair);

  private:
    void run(const std::vector<std::string>& arguments);

    testsupport::TempDir m_dir{"vantrel-peer-certs"};
    int m_made = 0;
};

}  // namespace opcuatest
