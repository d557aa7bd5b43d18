#include "output/MqttConnectionSetup.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>

#include "support/CertificateAuthority.h"
#include "support/TempDir.h"

using testsupport::CertificateAuthority;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A CA, a client certificate with its key encrypted by "key-secret", a second certificate with
// a plain key, and files that are no PEM at all.
class TlsFiles {
  public:
    TlsFiles() {
        writeFile(path("empty.pem"), "");
        writeFile(path("text.pem"), "not a certificate\n");
        boost::filesystem::create_directory(path("folder.pem"));
    }
    std::string path(const std::string& name) const { return m_dir.path() + "/" + name; }

    MqttWriterSettings tls() const {
        MqttWriterSettings settings;
        settings.address = "ssl://broker.test:8883";
        settings.caFile = ca.certificate();
        settings.certFile = client.certificate;
        settings.keyFile = client.key;
        settings.keyPassword = "key-secret";
        return settings;
    }

    CertificateAuthority ca;
    CertificateAuthority::Issued client =
        ca.issue("client", "DNS:client", CertificateAuthority::Validity::VALID, "key-secret");
    CertificateAuthority::Issued other = ca.issue("other", "DNS:other");

  private:
    TempDir m_dir{"vantrel-tls-files"};
};

}  // namespace

TEST(MqttConnectionSetup, TlsAddressesAreTheSslAndMqttsSchemes) {
    for (const char* address : {"ssl://broker:8883", "mqtts://broker:8883", "SSL://b:1"}) {
        EXPECT_TRUE(MqttConnectionSetup::isTlsAddress(address)) << address;
    }
    for (const char* address : {"tcp://broker:1883", "mqtt://broker:1883", "broker:1883",
                                "ws://broker:80", "", "ssl:/broker"}) {
        EXPECT_FALSE(MqttConnectionSetup::isTlsAddress(address)) << address;
    }
}

// What is wrong with the TLS files stops the writer before it connects, naming the setting and
// the file; what is merely risky is a warning at the start. Nothing shows the key's password.
TEST(MqttConnectionSetup, FilesThatCannotServeAreNamedAndRiskySettingsWarned) {
    const TlsFiles files;
    struct Case {
        const char* title;
        std::function<void(MqttWriterSettings&)> change;
        std::string problem;  // empty: none
        std::string warning;  // a part of the one warning expected; empty: no warning
    };
    const std::vector<Case> cases{
        {"all files there", [](MqttWriterSettings&) {}, "", ""},
        {"the system's trust store and no client certificate",
         [](MqttWriterSettings& s) { s.caFile = s.certFile = s.keyFile = ""; }, "", ""},
        {"missing CA file", [&](MqttWriterSettings& s) { s.caFile = files.path("gone.pem"); },
         "mqttCaFile " + files.path("gone.pem") + " cannot be read: No such file or directory", ""},
        {"a folder as certificate",
         [&](MqttWriterSettings& s) { s.certFile = files.path("folder.pem"); },
         "mqttCertFile " + files.path("folder.pem") + " cannot be read: not a regular file", ""},
        {"an empty key file", [&](MqttWriterSettings& s) { s.keyFile = files.path("empty.pem"); },
         "mqttKeyFile " + files.path("empty.pem") + " cannot be read: the file is empty", ""},
        {"certificate without key", [](MqttWriterSettings& s) { s.keyFile = ""; },
         "mqttCertFile " + files.client.certificate + " is set without mqttKeyFile", ""},
        {"key without certificate", [](MqttWriterSettings& s) { s.certFile = ""; },
         "mqttKeyFile " + files.client.key + " is set without mqttCertFile", ""},
        {"a CA file without certificates",
         [&](MqttWriterSettings& s) { s.caFile = files.path("text.pem"); },
         "mqttCaFile " + files.path("text.pem") + " holds no PEM certificate", ""},
        {"a key as certificate", [&](MqttWriterSettings& s) { s.certFile = files.other.key; },
         "mqttCertFile " + files.other.key + " holds no PEM certificate", ""},
        {"the wrong key password", [](MqttWriterSettings& s) { s.keyPassword = "wrong"; },
         "mqttKeyFile " + files.client.key + " cannot be opened as a PEM key", ""},
        {"no password for an encrypted key", [](MqttWriterSettings& s) { s.keyPassword = ""; },
         "mqttKeyFile " + files.client.key + " cannot be opened as a PEM key", ""},
        {"the key of another certificate",
         [&](MqttWriterSettings& s) {
             s.keyFile = files.other.key;
             s.keyPassword = "";
         },
         "mqttKeyFile " + files.other.key + " is not the key of mqttCertFile " +
             files.client.certificate,
         ""},
        {"the other certificate with its plain key",
         [&](MqttWriterSettings& s) {
             s.certFile = files.other.certificate;
             s.keyFile = files.other.key;
             s.keyPassword = "";
         },
         "", ""},
        {"the broker is not checked", [](MqttWriterSettings& s) { s.verifyServer = false; }, "",
         "mqttVerifyServer is false: the broker's certificate and host name are not checked"},
        {"TLS files with a plain address, even missing ones",
         [&](MqttWriterSettings& s) {
             s.address = "tcp://broker.test:1883";
             s.keyFile = files.path("gone.key");
         },
         "",
         "mqttCaFile, mqttCertFile, mqttKeyFile set, but mqttAddress tcp://broker.test:1883 is "
         "no TLS address"},
        {"an unknown protocol version", [](MqttWriterSettings& s) { s.mqttVersion = 3; }, "",
         "mqttVersion 3 is neither 4 (MQTT 3.1.1) nor 5 (MQTT 5); MQTT 3.1.1 is used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        MqttWriterSettings settings = files.tls();
        c.change(settings);
        const MqttConnectionSetup setup(settings);
        // A problem names its setting and file first; OpenSSL's words may follow.
        EXPECT_EQ(setup.problem().substr(0, c.problem.size()), c.problem) << setup.problem();
        EXPECT_EQ(setup.problem().empty(), c.problem.empty()) << setup.problem();
        if (settings.keyPassword.empty() && c.problem.find("PEM key") != std::string::npos) {
            EXPECT_NE(setup.problem().find("an encrypted key needs mqttKeyPassword"),
                      std::string::npos);
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(setup.warnings().empty()) << setup.warnings().front();
        } else {
            ASSERT_EQ(setup.warnings().size(), 1u);
            EXPECT_NE(setup.warnings().front().find(c.warning), std::string::npos)
                << setup.warnings().front();
        }
        for (const std::string& text : setup.warnings()) {
            EXPECT_EQ(text.find("key-secret"), std::string::npos);
        }
        EXPECT_EQ(setup.problem().find("key-secret"), std::string::npos);
    }
}

TEST(MqttConnectionSetup, OnlyMqtt5MessagesCarryTheContentType) {
    MqttWriterSettings settings;
    EXPECT_TRUE(MqttConnectionSetup(settings).messageProperties().empty());
    settings.mqttVersion = 5;
    const MqttConnectionSetup setup(settings);
    EXPECT_EQ(setup.mqttVersion(), 5);
    const mqtt::properties properties = setup.messageProperties();
    ASSERT_TRUE(properties.contains(mqtt::property::CONTENT_TYPE));
    EXPECT_EQ(mqtt::get<std::string>(properties, mqtt::property::CONTENT_TYPE), "application/json");
}
