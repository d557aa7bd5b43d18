#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace opcua {

// One certificate as the store lists it.
struct CertificateInfo {
    std::string fileName;           // the file within its folder (a PEM file may hold several)
    std::string subject;            // "CN=server,O=Example,C=DE"
    std::string thumbprint;         // SHA-1 of the DER encoding, 40 upper-case hex digits
    std::string sha256Fingerprint;  // SHA-256 of the DER encoding, 64 upper-case hex digits
    std::string notBefore;          // ISO 8601 UTC, "2025-01-31T12:00:00Z"
    std::string notAfter;
};

// The client's application instance certificate (OPC UA Part 6, 6.2.2).
struct OwnCertificate {
    enum class Origin { Loaded, Created, Replaced };

    std::string certificate;  // DER, as ClientConfig::certificate takes it
    std::string privateKey;   // PKCS#8 DER, as ClientConfig::privateKey takes it
    std::string thumbprint;
    Origin origin = Origin::Loaded;  // what the store did when it first got the pair
    std::string replacedBecause;     // for Replaced: what was wrong with the old pair
};

// The verdict on a server's certificate.
struct ServerCertificateCheck {
    enum class Reason {
        Accepted,
        Untrusted,        // self-signed and not in trusted/
        UntrustedIssuer,  // issued by a certificate in neither trusted/ nor issuers/
        Expired,          // the certificate or one of its issuers
        NotYetValid,
        UriMismatch,  // no subject alternative name URI equals the endpoint's ApplicationUri
        Damaged,      // the bytes are no certificate
        WrongPin,     // a pinned fingerprint is set and differs (or is no SHA-256 fingerprint)
    };

    bool accepted = false;
    Reason reason = Reason::Damaged;
    std::string text;  // for the log: why, naming the certificate concerned
    std::string thumbprint;
    std::string sha256Fingerprint;
};

// The certificate store of the OPC UA client, in the folder given (the layout gives
// <base>pki/<application name>/):
//
//   own/certs/client.der      the client certificate, DER (rw-rw----)
//   own/private/client.pem    its private key, PEM PKCS#8 (rw-------)
//   trusted/certs/            server certificates and CAs that are trusted
//   issuers/certs/            CAs that may issue server certificates
//   rejected/certs/           refused server certificates, "<CN>[<SHA-1 thumbprint>].der"
//
// Certificate files in trusted/, issuers/ and rejected/ end in ".der" (one certificate) or
// ".pem" (one or more); symbolic links and anything but regular files are passed over. The
// folders are read afresh at each call, so a file moved into trusted/ counts at the next check.
// All calls are thread-safe; one store is meant to be
// shared by every source of a process.
class CertificateStore {
  public:
    enum class Folder { Own, Trusted, Issuers, Rejected };

    // applicationUri: the URI the client sends in CreateSession, named in its certificate;
    // hostName: the DNS name in its certificate, empty for this host's name. Creates missing
    // folders; throws std::runtime_error when one cannot be made.
    explicit CertificateStore(std::string pkiRoot,
                              std::string applicationUri = "urn:unconfigured:application",
                              std::string hostName = "");

    // The lasting client certificate: loaded from own/ on the first call, or created (RSA 2048,
    // SHA-256) when the pair is missing, damaged, expired, its key does not fit, or it names
    // another application URI. Later calls return the same pair. Two stores over one folder,
    // also in two processes, agree on one pair (a lock file own/.lock guards the creation).
    // Throws std::runtime_error when the pair can be neither read nor written.
    OwnCertificate ownCertificate();

    // Accepted when the certificate (DER, optionally followed by its issuers) is within its
    // validity period, names expectedApplicationUri as a subject alternative name URI (not
    // checked when empty), and is trusted: the certificate itself or an issuer in its chain
    // is in trusted/ or issuers/. A pinned SHA-256 fingerprint (hex, with or without colons, any
    // case; empty for none) stands for the trust lists: the certificate is then accepted when
    // the fingerprint matches, and refused when it does not, even when trusted/ holds it.
    // Revocation lists are not checked: a certificate is withdrawn by taking it out of
    // trusted/ (reject()).
    // A refused certificate is written to rejected/certs/ unless trusted/ or rejected/ already
    // holds it; damaged bytes are not.
    ServerCertificateCheck validateServerCertificate(std::string_view der,
                                                     const std::string& expectedApplicationUri,
                                                     const std::string& pinnedSha256 = "");

    std::vector<CertificateInfo> list(Folder folder) const;
    // The pki folder, ending in "/".
    const std::string& root() const { return m_root; }

    // Moves the file holding the certificate with the thumbprint (40 hex digits, any case) from
    // rejected/ to trusted/, or back. False when the text is no thumbprint, no file of the
    // source folder holds it, or the target folder has a file of that name.
    bool trust(std::string_view thumbprint);
    bool reject(std::string_view thumbprint);

  private:
    std::string folder(Folder folder) const;
    OwnCertificate intern_loadOrCreateOwn();
    void intern_keepRejected(const std::string& der, const std::string& commonName,
                             ServerCertificateCheck& check);
    bool intern_move(std::string_view thumbprint, Folder from, Folder to);

    const std::string m_root;
    const std::string m_applicationUri;
    const std::string m_hostName;
    mutable std::mutex m_mutex;
    std::optional<OwnCertificate> m_own;
};

}  // namespace opcua
