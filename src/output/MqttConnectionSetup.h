#pragma once

#include <mqtt/connect_options.h>
#include <mqtt/create_options.h>
#include <mqtt/properties.h>

#include <string>
#include <vector>

#include "output/MqttWriterSettings.h"

// How a writer reaches its broker, taken from its settings: plain TCP or TLS (through the
// client library's SSL options), the login, the protocol version and the Last Will. What can
// be checked without the broker is checked here, once, with OpenSSL's PEM reader: the CA file
// holds certificates, the client certificate comes with its key, the key opens with its
// password and belongs to the certificate. The client library reports none of this in words
// when it connects.
class MqttConnectionSetup {
  public:
    explicit MqttConnectionSetup(const MqttWriterSettings& settings);

    // "ssl://" and "mqtts://" addresses (in any case) are TLS addresses.
    static bool isTlsAddress(const std::string& address);

    bool tls() const { return m_tls; }
    int mqttVersion() const { return m_version; }
    bool hasClientCertificate() const { return m_tls && !m_settings.certFile.empty(); }
    // Empty when the writer can try to connect; otherwise why it cannot, naming the setting
    // and its file.
    const std::string& problem() const { return m_problem; }
    // What the service log warns about at every start.
    const std::vector<std::string>& warnings() const { return m_warnings; }

    mqtt::create_options createOptions(int maxBufferedMessages) const;
    // The login, TLS and the Last Will (retained, QoS 1).
    mqtt::connect_options connectOptions(const std::string& willTopic,
                                         const std::string& willPayload) const;
    // The properties of every message: the content type with MQTT 5, none with MQTT 3.1.1.
    // Made anew at every call: the client library keeps its allocations in a heap of its own
    // that goes with its last client, so nothing of it is kept beyond the clients here.
    mqtt::properties messageProperties() const;

  private:
    void check();
    std::string checkTlsFiles() const;

    const MqttWriterSettings m_settings;
    bool m_tls = false;
    int m_version = 4;
    std::string m_problem;
    std::vector<std::string> m_warnings;
};
