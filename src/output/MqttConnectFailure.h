#pragma once

#include <string>
#include <vector>

// What the client library tells about one failed connection attempt.
struct MqttConnectAttempt {
    // The library's code for the failure: negative for its own errors, the broker's CONNACK
    // return code (MQTT 3.1.1) or reason code (MQTT 5) when the broker refused.
    int returnCode = -1;
    int mqttVersion = 4;
    bool tls = false;
    bool clientCertificate = false;
    // The library's trace lines of the attempt (MqttClientTrace).
    std::vector<std::string> trace;
};

// Why an attempt failed, in words for the service log. Pure: it reads only the attempt.
struct MqttConnectFailure {
    enum class Kind {
        UNREACHABLE,  // no connection came about (refused, unreachable, timed out)
        REFUSED,      // the broker answered the CONNECT with a refusal (a login, above all)
        TLS,          // the TLS handshake failed, or the check of the broker's certificate
        CLOSED,       // the broker closed the connection without answering the CONNECT
        OTHER,        // the library refused the attempt itself
    };
    Kind kind = Kind::OTHER;
    std::string reason;

    static MqttConnectFailure describe(const MqttConnectAttempt& attempt);
};
