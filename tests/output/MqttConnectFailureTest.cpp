#include "output/MqttConnectFailure.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using Kind = MqttConnectFailure::Kind;

// Trace lines as the client library writes them at its protocol level (taken from attempts on
// mosquitto 2.0 with OpenSSL 3.0).
const std::string START =
    "19700101 000000.000 Connecting to serverURI 127.0.0.1:8883 with "
    "MQTT version 4";
const std::string HANDSHAKE = "20241213 220951.165 SSL handshake started write:unknown:unknown";
const std::string NEGOTIATED =
    "20241213 220957.315 SSL connect:SSL negotiation finished "
    "successfully";
const std::string IP_HOST_CHECK =
    "20241213 220957.315 X509_check_host for hostname 127.0.0.1 "
    "failed, rc 0";
const std::string CONNECT = "20241213 221009.825 3 vantrel0_17 -> CONNECT version 4 clean: 1 (0)";
const std::string CLOSE_NOTIFY = "20241213 221009.836 SSL alert write:warning:close notify";

struct Case {
    const char* title;
    MqttConnectAttempt attempt;
    Kind kind;
    const char* reason;
};

MqttConnectAttempt tlsAttempt(std::vector<std::string> trace) {
    MqttConnectAttempt attempt;
    attempt.tls = true;
    attempt.trace = std::move(trace);
    return attempt;
}

MqttConnectAttempt withCode(int code, int version) {
    MqttConnectAttempt attempt;
    attempt.returnCode = code;
    attempt.mqttVersion = version;
    return attempt;
}

}  // namespace

// Every way an attempt fails has its own text, with what the libraries said.
TEST(MqttConnectFailure, EachCauseIsToldApartWithTheLibrarysReason) {
    MqttConnectAttempt plainClosed;
    plainClosed.trace = {START,
                         "19700101 000000.000 3 vantrel0_17 -> CONNECT version 4 clean: 1 (0)"};
    MqttConnectAttempt plainUnreachable;
    plainUnreachable.trace = {START};
    MqttConnectAttempt withCertificate = tlsAttempt({START, HANDSHAKE, NEGOTIATED, CONNECT});
    withCertificate.clientCertificate = true;

    const std::vector<Case> cases{
        {"broker certificate from another CA",
         tlsAttempt({START, HANDSHAKE, "20241213 220951.165 SSL alert write:fatal:unknown CA",
                     "20241213 220951.165 SSL connect:error"}),
         Kind::TLS, "TLS: the broker's certificate is not accepted: unknown CA"},
        {"expired broker certificate",
         tlsAttempt(
             {START, HANDSHAKE, "20241213 221000.447 SSL alert write:fatal:certificate expired"}),
         Kind::TLS, "TLS: the broker's certificate is not accepted: certificate expired"},
        {"certificate for another host name",
         tlsAttempt({START, HANDSHAKE, NEGOTIATED, IP_HOST_CHECK, CLOSE_NOTIFY}), Kind::TLS,
         "TLS: the broker's certificate is not made out for 127.0.0.1 (host name check failed)"},
        {"no client certificate for a broker that requires one",
         tlsAttempt({START, HANDSHAKE, NEGOTIATED, IP_HOST_CHECK, CONNECT}), Kind::CLOSED,
         "the broker closed the connection without answering the CONNECT; a broker that "
         "requires a client certificate does so when none is given (mqttCertFile, "
         "mqttKeyFile)"},
        {"closed after the CONNECT although a client certificate was given", withCertificate,
         Kind::CLOSED, "the broker closed the connection without answering the CONNECT"},
        {"the broker refuses the handshake",
         tlsAttempt(
             {START, HANDSHAKE, "20241213 221003.657 SSL alert read:fatal:handshake failure"}),
         Kind::TLS,
         "TLS: the broker refused the handshake: handshake failure; a broker that requires a "
         "client certificate does so when none is given (mqttCertFile, mqttKeyFile)"},
        {"TLS to a plain listener",
         tlsAttempt({START, HANDSHAKE,
                     "20241213 221437.347 SSL connect:SSLv3/TLS write client "
                     "hello"}),
         Kind::TLS, "TLS: the handshake did not complete (is the port a TLS listener?)"},
        {"plain connection to a TLS listener", plainClosed, Kind::CLOSED,
         "the broker closed the connection without answering the CONNECT; a TLS listener does "
         "so with a plain connection (ssl://, mqtts://)"},
        {"unreachable over TLS", tlsAttempt({START}), Kind::UNREACHABLE,
         "no connection to the broker (refused, unreachable or timed out)"},
        {"unreachable over TCP", plainUnreachable, Kind::UNREACHABLE,
         "no connection to the broker (refused, unreachable or timed out)"},
        {"login refused, MQTT 3.1.1", withCode(5, 4), Kind::REFUSED,
         "the broker refused the connection: not authorized (CONNACK return code 5)"},
        {"bad user name or password, MQTT 3.1.1", withCode(4, 4), Kind::REFUSED,
         "the broker refused the connection: bad user name or password (CONNACK return code 4)"},
        {"login refused, MQTT 5", withCode(135, 5), Kind::REFUSED,
         "the broker refused the connection: Not authorized (reason code 135)"},
        {"bad user name or password, MQTT 5", withCode(134, 5), Kind::REFUSED,
         "the broker refused the connection: Bad User Name or Password (reason code 134)"},
        {"the library's own refusal", withCode(-15, 4), Kind::OTHER,
         "the client library refused the attempt: "},
    };
    std::set<std::string> reasons;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const MqttConnectFailure failure = MqttConnectFailure::describe(c.attempt);
        EXPECT_EQ(failure.kind, c.kind);
        if (c.kind == Kind::OTHER) {
            EXPECT_EQ(failure.reason.rfind(c.reason, 0), 0u) << failure.reason;
            EXPECT_NE(failure.reason.find("(return code -15)"), std::string::npos);
        } else {
            EXPECT_EQ(failure.reason, c.reason);
        }
        reasons.insert(failure.reason);
    }
    // Only the two unreachable cases share their text.
    EXPECT_EQ(reasons.size(), cases.size() - 1);
}
