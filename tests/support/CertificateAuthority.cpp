/*
 * Builds a throwaway certificate authority with the openssl command line inside its own temporary
 * folder. The constructor writes a self-contained openssl configuration, an empty index and a
 * starting serial, then makes a self-signed EC CA certificate. Each issue() call runs three
 * openssl steps through run(): make a key, make a request, and have the CA sign it. run() throws
 * with openssl's error output when a step fails. BrokerCertificates uses two such authorities to
 * produce the whole set of broker and client certificates.
 */
#include "support/CertificateAuthority.h"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/Process.h"

namespace testsupport {

namespace {

// For the CA itself and for what it signs; nothing is taken from the system's openssl.cnf.
std::string configuration(const std::string& dir) {
    // "openssl ca" needs the database, serial and new_certs_dir entries. Policy "any" demands only
    // a commonName. unique_subject = no lets several certificates share one subject, as the
    // server, otherHost and expired certificates all do with CN "broker".
    return "[ req ]\ndistinguished_name = dn\nprompt = no\n[ dn ]\nCN = unused\n"
           "[ v3_ca ]\nbasicConstraints = critical, CA:TRUE\n"
           "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n"
           "[ ca ]\ndefault_ca = test_ca\n"
           "[ test_ca ]\ndatabase = " +
           dir + "/index.txt\nserial = " + dir + "/serial\nnew_certs_dir = " + dir +
           "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
           "[ any ]\ncommonName = supplied\n";
}

}  // namespace

CertificateAuthority::CertificateAuthority(const std::string& commonName) {
    // openssl ca reads index.txt and serial from this folder, so both must exist before the first
    // issue(). The index starts empty, and the serial file holds the hex serial for the first
    // signed certificate.
    const std::string& dir = m_dir.path();
    ::chmod(dir.c_str(), 0755);
    writeFile(dir + "/ca.cnf", configuration(dir));
    writeFile(dir + "/index.txt", "");
    writeFile(dir + "/serial", "1000\n");
    m_certificate = dir + "/ca.pem";
    m_key = dir + "/ca.key";
    // req -x509 makes the self-signed CA directly with the v3_ca extensions. -nodes leaves its key
    // unencrypted, so later signing steps need no password.
    run({"openssl",
         "req",
         "-x509",
         "-config",
         dir + "/ca.cnf",
         "-extensions",
         "v3_ca",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         m_key,
         "-out",
         m_certificate,
         "-days",
         "30",
         "-subj",
         "/CN=" + commonName});
    ::chmod(m_certificate.c_str(), 0644);
}

CertificateAuthority::Issued CertificateAuthority::issue(const std::string& commonName,
                                                         const std::string& subjectAltNames,
                                                         Validity validity,
                                                         const std::string& keyPassword) {
    // The counter is raised before use, so the first call writes issued1.pem, issued1.key,
    // issued1.csr and issued1.ext, and later calls never overwrite them.
    const std::string base = m_dir.path() + "/issued" + std::to_string(++m_issued);
    Issued issued{base + ".pem", base + ".key"};
    std::vector<std::string> key{"openssl", "genpkey",  "-algorithm",
                                 "EC",      "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-out",    issued.key};
    std::vector<std::string> request{
        "openssl",    "req",      "-new",  "-config",           m_dir.path() + "/ca.cnf",
        "-key",       issued.key, "-subj", "/CN=" + commonName, "-out",
        base + ".csr"};
    // With a password, genpkey encrypts the key with AES-256, and req must be given the same
    // password to read it back. An empty password leaves the key in plain PEM.
    if (!keyPassword.empty()) {
        key.insert(key.end(), {"-aes256", "-pass", "pass:" + keyPassword});
        request.insert(request.end(), {"-passin", "pass:" + keyPassword});
    }
    run(key);
    run(request);
    // The subject alternative names go in verbatim. Both extended key usages are set, so one
    // certificate serves as either a server or a client certificate.
    writeFile(base + ".ext", "basicConstraints = CA:FALSE\nsubjectAltName = " + subjectAltNames +
                                 "\nextendedKeyUsage = serverAuth, clientAuth\n");
    std::vector<std::string> sign{
        "openssl",     "ca",          "-batch",           "-config",  m_dir.path() + "/ca.cnf",
        "-cert",       m_certificate, "-keyfile",         m_key,      "-in",
        base + ".csr", "-out",        issued.certificate, "-extfile", base + ".ext",
        "-notext"};
    // EXPIRED replaces -days with a fixed start and end date that have both passed, so the
    // certificate is out of date from the moment it is made.
    if (validity == Validity::EXPIRED) {
        sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    } else {
        sign.insert(sign.end(), {"-days", "30"});
    }
    // The modes are widened only after signing, because the files do not exist before that.
    run(sign);
    ::chmod(issued.certificate.c_str(), 0644);
    ::chmod(issued.key.c_str(), 0644);
    return issued;
}

// Every call overwrites the same openssl.out and openssl.err files. Only stderr ends up in the
// exception text.
void CertificateAuthority::run(const std::vector<std::string>& argv) {
    Process process;
    const std::string out = m_dir.path() + "/openssl.out";
    const std::string err = m_dir.path() + "/openssl.err";
    process.start(argv, out, err);
    const auto status = process.waitForExit(std::chrono::seconds(60));
    // A timed-out wait yields no exit status, which also compares unequal to 0, so a hang throws
    // as well.
    if (status != 0) {
        std::string command;
        for (const auto& part : argv) command += part + " ";
        throw std::runtime_error("the openssl command could not make a test certificate: " +
                                 command + "\n" + readFile(err));
    }
}

// Members are built in declaration order, so ca and otherCa exist before any of these issue()
// calls. foreign is signed by otherCa, which a broker trusting only ca rejects.
BrokerCertificates::BrokerCertificates(const std::string& clientName,
                                       const std::string& keyPassword)
    : server(ca.issue("broker", "IP:127.0.0.1,DNS:localhost")),
      foreign(otherCa.issue("broker", "IP:127.0.0.1,DNS:localhost")),
      otherHost(ca.issue("broker", "DNS:broker.invalid")),
      expired(ca.issue("broker", "IP:127.0.0.1,DNS:localhost",
                       CertificateAuthority::Validity::EXPIRED)),
      client(ca.issue(clientName, "DNS:" + clientName, CertificateAuthority::Validity::VALID,
                      keyPassword)) {}

}  // namespace testsupport
