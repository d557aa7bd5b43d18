// HTTPS with a certificate made for 127.0.0.1 by the openssl command, and the fall-backs to
// plain HTTP.
#include <boost/filesystem.hpp>

#include "api/RestServerTestSupport.h"
#include "status/StatusTestSupport.h"
#include "support/Process.h"

using namespace resttest;
using namespace std::chrono_literals;
using statustest::LogTail;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

// A self-signed certificate and key for IP 127.0.0.1, written to the given directory as the
// server expects them.
void makeCertificate(const std::string& directory) {
    // The file paths below are built by plain concatenation, so the directory passed in must
    // already end in a path separator.
    boost::filesystem::create_directories(directory);
    testsupport::Process openssl;
    openssl.start(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", directory + "vesk-key.key", "-out", directory + "vesk-cert.crt"},
        directory + "openssl.out", directory + "openssl.err");
    // This waits up to 60 seconds; an empty optional means the command did not exit in time, which
    // fails the assertion the same way a non-zero exit status does.
    const auto status = openssl.waitForExit(60s);
    // A failed ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test.
    ASSERT_TRUE(status.has_value() && *status == 0)
        << "the openssl command could not make a test certificate: "
        << readFile(directory + "openssl.err");
}

std::unique_ptr<httplib::Client> tlsClient(int port, const std::string& caFile) {
    auto c = std::make_unique<httplib::Client>("https://127.0.0.1:" + std::to_string(port));
    // A self-signed certificate is its own issuer, so naming the certificate file as the CA lets
    // verification succeed without disabling it.
    c->set_ca_cert_path(caFile.c_str());
    c->enable_server_certificate_verification(true);
    // Both limits are in seconds.
    c->set_connection_timeout(30);
    c->set_read_timeout(30);
    return c;
}

}  // namespace

TEST_F(RestServerTest, CertificateAndKeyInTheSettingsDirectoryMakeItHttps) {
    // Without the certificate the server would start as plain HTTP, so the test stops here instead
    // of failing later on unrelated checks.
    ASSERT_NO_FATAL_FAILURE(makeCertificate(settingsDirectory));
    // The tail is set up before start() so that it is already watching when the startup line is
    // written.
    LogTail log;
    start();
    EXPECT_TRUE(server->isTls());
    EXPECT_TRUE(log.waitFor("Cert files do exist and SSL server will start...\n"));

    auto https = tlsClient(server->port(), settingsDirectory + "vesk-cert.crt");
    const auto docs = answerOf(https->Get("/api/getDocsLink"));
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.body, DOCS_LINK);

    const auto login = answerOf(
        https->Post("/api/login", R"({"username": "kelpmarrow", "password": "gravel6093#"})",
                    "application/json"));
    EXPECT_EQ(login.status, 200);
    // A cookie issued over HTTPS must carry the Secure attribute, so a browser never sends it back
    // over plain HTTP.
    EXPECT_NE(login.get_header_value("Set-Cookie").find("; Secure"), std::string::npos);

    // Basic authentication is still accepted alongside the cookie login when the server runs over
    // TLS.
    https->set_basic_auth(USER, DEFAULT_PASSWORD);
    EXPECT_EQ(answerOf(https->Get("/api/getSettings")).status, 200);

    // Plain HTTP gets no answer from the TLS port.
    EXPECT_FALSE(static_cast<bool>(client()->Get("/api/getDocsLink")));
}

TEST_F(RestServerTest, AnUnusableCertificateFallsBackToPlainHttp) {
    // Both files exist but cannot be parsed, which takes the error path rather than the
    // missing-files path.
    writeFile(settingsDirectory + "vesk-cert.crt", "not a certificate");
    writeFile(settingsDirectory + "vesk-key.key", "not a key");
    LogTail log;
    start();
    EXPECT_FALSE(server->isTls());
    EXPECT_TRUE(log.waitFor("SSL server has an error we start normal server instead...\n"));
    EXPECT_EQ(answerOf(client()->Get("/api/getDocsLink")).body, DOCS_LINK);
}

TEST_F(RestServerTest, WithoutCertificateAndKeyItIsPlainHttp) {
    // A key alone is not enough.
    writeFile(settingsDirectory + "vesk-key.key", "unused");
    LogTail log;
    start();
    EXPECT_FALSE(server->isTls());
    EXPECT_TRUE(log.waitFor(
        "Cert files do not exist. SSL server can not start we will Start normal Server...\n"));
    EXPECT_EQ(answerOf(client()->Get("/api/getDocsLink")).body, DOCS_LINK);
}
