/*
 * Turns the writer's MQTT settings into the client library's create and connect options, checking
 * them once in the constructor. check() records warnings for settings that still allow a
 * connection, and sets m_problem for the first setting that makes TLS unusable, then stops
 * checking. The TLS files are checked in two steps: first the paths (each an openable, regular,
 * non-empty file), then their content through OpenSSL (CA certificates present, client certificate
 * and key loadable and matching). connectOptions() and messageProperties() then follow the checked
 * version and the TLS flag taken from the address.
 */
#include "output/MqttConnectionSetup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mqtt/ssl_options.h>
#include <mqtt/will_options.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// 4 and 5 are the protocol levels that MQTT 3.1.1 and MQTT 5 send in CONNECT.
constexpr int MQTT_3_1_1 = 4;
constexpr int MQTT_5 = 5;
// The Last Will goes out at QoS 1, at least once.
constexpr int QOS = 1;
constexpr int KEEP_ALIVE_SECONDS = 10;
constexpr int CONNECT_TIMEOUT_SECONDS = 5;
constexpr const char* CONTENT_TYPE = "application/json";

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Why the file cannot serve as a PEM file; empty when it can be read.
std::string unreadable(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of any program started by exec. A directory opens
    // read-only without error, so the S_ISREG test is what refuses it; reading one byte tells an
    // empty file apart from a readable one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    std::string reason;
    struct stat info {};
    char first = 0;
    if (::fstat(fd, &info) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        reason = "not a regular file";
    } else {
        const ssize_t n = ::read(fd, &first, 1);
        if (n < 0) reason = std::strerror(errno);
        if (n == 0) reason = "the file is empty";
    }
    ::close(fd);
    return reason;
}

// What OpenSSL last said on this thread; its queue is emptied.
std::string openSslReason(const char* otherwise) {
    // Takes the newest queued error, then empties the queue so a later OpenSSL call on this thread
    // does not report a stale error.
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : otherwise;
}

// Hands the key's password to OpenSSL; without one an encrypted key is refused, not asked for.
int keyPassword(char* buffer, int size, int, void* password) {
    const auto* text = static_cast<const std::string*>(password);
    // Returning 0 tells OpenSSL there is no password, so an encrypted key fails to load instead of
    // prompting; a password that would fill the whole buffer is treated the same. No terminator is
    // written, as OpenSSL uses the returned length.
    if (text == nullptr || text->empty() || static_cast<int>(text->size()) >= size) return 0;
    text->copy(buffer, text->size());
    return static_cast<int>(text->size());
}

// Deleters that let unique_ptr release the OpenSSL objects on every return path.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The number of certificates in a PEM file.
int certificatesIn(const std::string& path) {
    // A file that cannot be opened gives a null BIO, so the loop never runs and the count is 0;
    // otherwise certificates are read until the first read fails.
    const Bio bio(BIO_new_file(path.c_str(), "r"));
    int count = 0;
    while (bio) {
        std::unique_ptr<X509, X509Free> certificate(
            PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!certificate) break;
        ++count;
    }
    ERR_clear_error();  // the end of the file is reported as an error
    return count;
}

}  // namespace

// m_tls is set from the address before check() runs, since check() depends on it.
MqttConnectionSetup::MqttConnectionSetup(const MqttWriterSettings& settings)
    : m_settings(settings), m_tls(isTlsAddress(settings.address)) {
    check();
}

mqtt::properties MqttConnectionSetup::messageProperties() const {
    mqtt::properties properties;
    // MQTT 3.1.1 has no message properties, so it gets an empty set.
    if (m_version == MQTT_5) {
        properties.add(mqtt::property(mqtt::property::CONTENT_TYPE, CONTENT_TYPE));
    }
    return properties;
}

bool MqttConnectionSetup::isTlsAddress(const std::string& address) {
    return startsWithNoCase(address, "ssl://") || startsWithNoCase(address, "mqtts://");
}

void MqttConnectionSetup::check() {
    // Any other value leaves m_version as it stands and only adds a warning.
    if (m_settings.mqttVersion == MQTT_3_1_1 || m_settings.mqttVersion == MQTT_5) {
        m_version = m_settings.mqttVersion;
    } else {
        m_warnings.push_back("mqttVersion " + std::to_string(m_settings.mqttVersion) +
                             " is neither 4 (MQTT 3.1.1) nor 5 (MQTT 5); MQTT 3.1.1 is used");
    }
    // Pointers into m_settings, so both loops below can name each file by its settings key.
    const std::pair<const char*, const std::string*> files[] = {
        {"mqttCaFile", &m_settings.caFile},
        {"mqttCertFile", &m_settings.certFile},
        {"mqttKeyFile", &m_settings.keyFile}};
    // Without TLS the files go unused: the warning lists each one that is set, e.g. "mqttCaFile,
    // mqttKeyFile set, but ...", and no TLS check follows.
    if (!m_tls) {
        std::string named;
        for (const auto& [key, path] : files) {
            if (!path->empty()) named += (named.empty() ? "" : ", ") + std::string(key);
        }
        if (!named.empty()) {
            m_warnings.push_back(named + " set, but mqttAddress " + m_settings.address +
                                 " is no TLS address (ssl:// or mqtts://): they are not used "
                                 "and the connection is not encrypted");
        }
        return;
    }
    if (!m_settings.verifyServer) {
        m_warnings.push_back(
            "mqttVerifyServer is false: the broker's certificate and host name are not checked, "
            "so anyone between the service and the broker can pose as the broker");
    }
    // True when exactly one of certificate and key is set; both or neither pass.
    if (m_settings.certFile.empty() != m_settings.keyFile.empty()) {
        m_problem = m_settings.certFile.empty()
                        ? "mqttKeyFile " + m_settings.keyFile + " is set without mqttCertFile"
                        : "mqttCertFile " + m_settings.certFile + " is set without mqttKeyFile";
        return;
    }
    // Checked in the order CA, certificate, key; the first file that cannot be read becomes the
    // problem.
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        if (const std::string reason = unreadable(*path); !reason.empty()) {
            m_problem = std::string(key) + " " + *path + " cannot be read: " + reason;
            return;
        }
    }
    // Reached only when every file that is set can be read; an empty result means no problem.
    m_problem = checkTlsFiles();
}

std::string MqttConnectionSetup::checkTlsFiles() const {
    const MqttWriterSettings& s = m_settings;
    // The CA file is optional, but when set it must hold at least one certificate.
    if (!s.caFile.empty() && certificatesIn(s.caFile) == 0) {
        return "mqttCaFile " + s.caFile + " holds no PEM certificate";
    }
    // With no certificate there is no key either, by the pairing check in check(), so nothing is
    // left to test.
    if (s.certFile.empty()) return "";
    std::unique_ptr<X509, X509Free> certificate;
    if (const Bio bio(BIO_new_file(s.certFile.c_str(), "r")); bio) {
        certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    }
    if (!certificate) {
        return "mqttCertFile " + s.certFile + " holds no PEM certificate (" +
               openSslReason("no certificate") + ")";
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    if (const Bio bio(BIO_new_file(s.keyFile.c_str(), "r")); bio) {
        // keyPassword() reads this string through its void pointer.
        std::string password = s.keyPassword;
        key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, keyPassword, &password));
    }
    if (!key) {
        return "mqttKeyFile " + s.keyFile + " cannot be opened as a PEM key (" +
               openSslReason("no key") +
               (s.keyPassword.empty() ? "; an encrypted key needs mqttKeyPassword)"
                                      : "; is mqttKeyPassword the key's password?)");
    }
    // Any result but 1 means the key does not belong to the certificate; the queued error is
    // dropped so it does not surface in a later reason.
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return "mqttKeyFile " + s.keyFile + " is not the key of mqttCertFile " + s.certFile;
    }
    return "";
}

// The buffer limit becomes the client's cap on messages held while not connected.
mqtt::create_options MqttConnectionSetup::createOptions(int maxBufferedMessages) const {
    return mqtt::create_options(m_version == MQTT_5 ? MQTTVERSION_5 : MQTTVERSION_3_1_1,
                                maxBufferedMessages);
}

mqtt::connect_options MqttConnectionSetup::connectOptions(const std::string& willTopic,
                                                          const std::string& willPayload) const {
    // With clean session or clean start set below, the broker keeps nothing from an earlier
    // connection.
    mqtt::connect_options options;
    // The version first: it decides whether the clean flag is "clean session" or "clean start".
    if (m_version == MQTT_5) {
        options.set_mqtt_version(MQTTVERSION_5);
        options.set_clean_start(true);
    } else {
        options.set_mqtt_version(MQTTVERSION_3_1_1);
        options.set_clean_session(true);
    }
    // A broker drops a silent client after one and a half keep-alive periods, here 15 seconds; an
    // attempt gives up after 5 seconds.
    options.set_keep_alive_interval(KEEP_ALIVE_SECONDS);
    options.set_user_name(m_settings.userName);
    options.set_password(m_settings.password);
    options.set_connect_timeout(CONNECT_TIMEOUT_SECONDS);
    // The writer reconnects by itself: the library's own reconnection tries only every few
    // seconds, and a broker that is back should be reached sooner.
    options.set_automatic_reconnect(false);
    // The will is retained at QoS 1, so after an unclean drop the state topic keeps the will
    // payload until something else is retained there.
    options.set_will(mqtt::will_options(willTopic, willPayload, QOS, true, messageProperties()));
    if (m_tls) {
        mqtt::ssl_options ssl;
        // An empty trust store leaves the library with the system's default CA paths.
        ssl.set_trust_store(m_settings.caFile);
        ssl.set_key_store(m_settings.certFile);
        ssl.set_private_key(m_settings.keyFile);
        // An empty password is left unset rather than handed on.
        if (!m_settings.keyPassword.empty()) {
            ssl.set_private_key_password(m_settings.keyPassword);
        }
        // mqttVerifyServer switches the certificate chain check and the host name check on or off
        // together.
        ssl.set_enable_server_cert_auth(m_settings.verifyServer);
        ssl.set_verify(m_settings.verifyServer);
        // With OpenSSL 3 the library takes the highest version both sides offer and OpenSSL
        // refuses anything below TLS 1.2; older OpenSSL builds get TLS 1.2 asked for.
        ssl.set_ssl_version(MQTT_SSL_VERSION_TLS_1_2);
        // No error handler: the library (1.2) calls it through a copy of the options that is
        // gone by then. The reasons come from its trace instead (MqttClientTrace).
        options.set_ssl(std::move(ssl));
    }
    return options;
}
