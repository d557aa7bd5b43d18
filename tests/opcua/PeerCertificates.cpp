/*
 * Builds RSA certificates for tests by running the openssl command line in a scratch directory.
 * The constructor writes the signing configuration and the empty database files that `openssl ca`
 * needs, so it must run before any certificate is made. Every command then runs with that
 * directory as its working directory, which lets the relative paths in the configuration resolve.
 * authority makes a self-signed CA, server makes a key and a request and has `openssl ca` sign it,
 * and der converts a PEM certificate to DER bytes. One counter, shared by all three, gives every
 * output a unique file name.
 */
#include "PeerCertificates.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "support/Process.h"

namespace opcuatest {

namespace {

// `openssl ca` signs with the dates it is given, which `openssl req -x509` cannot do in the past.
// Leaf certificates get the key usages OPC UA asks of an application instance certificate and
// keep the subject alternative names of their request.
constexpr const char* SIGNING_CONFIG = R"([ca]
default_ca = signing
[signing]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

}  // namespace

PeerCertificates::PeerCertificates() {
    testsupport::writeFile(m_dir.path() + "/signing.cnf", SIGNING_CONFIG);
    testsupport::writeFile(m_dir.path() + "/index.txt", "");
    // The serial file must hold a hexadecimal starting number before the first `openssl ca` call.
    testsupport::writeFile(m_dir.path() + "/serial", "1000\n");
    std::filesystem::create_directories(m_dir.path() + "/issued");
}

void PeerCertificates::run(const std::vector<std::string>& arguments) {
    const std::string output = m_dir.path() + "/command.out";
    const std::string errors = m_dir.path() + "/command.err";
    testsupport::Process command;
    command.start(arguments, output, errors, m_dir.path());
    // A command that has not exited within 60 seconds, or that exits non-zero, throws with its
    // argument line and its stderr text.
    const auto status = command.waitForExit(std::chrono::seconds(60));
    if (!status || *status != 0) {
        std::string line;
        for (const auto& word : arguments) line += " " + word;
        throw std::runtime_error("test certificates:" + line +
                                 " failed: " + testsupport::readFile(errors));
    }
}

PemPair PeerCertificates::authority(const std::string& commonName) {
    const std::string name = m_dir.path() + "/" + std::to_string(++m_made);
    PemPair pair{name + "-ca.pem", name + "-ca.key"};
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30",
         "-subj", "/CN=" + commonName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign", "-keyout", pair.privateKey, "-out",
         pair.certificate});
    return pair;
}

PemPair PeerCertificates::server(const std::string& commonName, const std::string& uri,
                                 const PemPair* issuer, Validity validity) {
    const std::string name = m_dir.path() + "/" + std::to_string(++m_made);
    PemPair pair{name + "-server.pem", name + "-server.key"};
    run({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + commonName,
         "-addext", "subjectAltName=URI:" + uri + ",IP:127.0.0.1", "-keyout", pair.privateKey,
         "-out", name + ".csr"});
    std::vector<std::string> sign = {
        "openssl",     "ca",  "-batch",      "-notext", "-config",
        "signing.cnf", "-in", name + ".csr", "-out",    pair.certificate};
    if (issuer != nullptr) {
        sign.insert(sign.end(), {"-cert", issuer->certificate, "-keyfile", issuer->privateKey});
    } else {
        // Without an issuer, `openssl ca` signs the request with the request's own new key.
        sign.insert(sign.end(), {"-selfsign", "-keyfile", pair.privateKey});
    }
    if (validity == Validity::Expired) {
        // A fixed validity window that ended in the past makes the certificate expired on every
        // run.
        sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20210101000000Z"});
    } else {
        sign.insert(sign.end(), {"-days", "30"});
    }
    run(sign);
    return pair;
}

std::string PeerCertificates::der(const PemPair& pair) {
    const std::string file = m_dir.path() + "/" + std::to_string(++m_made) + ".der";
    run({"openssl", "x509", "-in", pair.certificate, "-outform", "DER", "-out", file});
    // The DER bytes are returned in memory; the file stays in the scratch directory under its
    // unique name.
    return testsupport::readFile(file);
}

}  // namespace opcuatest
