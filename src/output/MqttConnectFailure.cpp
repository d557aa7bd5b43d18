/*
 * Turns one failed connection attempt into a Kind and a sentence for the log. A positive return
 * code is the broker's refusal and a code below -1 is the library's own error. For -1 and 0 the
 * reason comes from the attempt's trace lines, checked from the most specific sign (a fatal TLS
 * alert) to the least (no sign at all, so the broker was not reached).
 */
#include "output/MqttConnectFailure.h"

#include <mqtt/exception.h>

#include <optional>

namespace {

// The CONNACK return codes of MQTT 3.1.1 by name.
const char* connackName(int code) {
    // Index 0 is a placeholder, so each code indexes its own name; describe passes only codes
    // above zero.
    static const char* const NAMES[] = {"",
                                        "unacceptable protocol version",
                                        "identifier rejected",
                                        "server unavailable",
                                        "bad user name or password",
                                        "not authorized"};
    // Code 4 gives "bad user name or password"; 0 or 6 gives "unknown return code".
    return code >= 1 && code <= 5 ? NAMES[code] : "unknown return code";
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r\n");
    // For " host \n", first is 1 and last is 4, so the result is "host".
    return text.substr(first, last - first + 1);
}

// The text after `marker` in the first trace line that holds it, up to `end` (or the line's end).
std::optional<std::string> after(const std::vector<std::string>& trace, const std::string& marker,
                                 const std::string& end = "") {
    for (const auto& line : trace) {
        const size_t at = line.find(marker);
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + marker.size());
        // When `end` is absent, find gives npos and substr keeps the whole rest.
        if (!end.empty()) rest = rest.substr(0, rest.find(end));
        return trimmed(rest);
    }
    return std::nullopt;
}

bool holds(const std::vector<std::string>& trace, const std::string& marker) {
    return after(trace, marker).has_value();
}

}  // namespace

MqttConnectFailure MqttConnectFailure::describe(const MqttConnectAttempt& attempt) {
    const int code = attempt.returnCode;
    if (code > 0) {
        if (attempt.mqttVersion == 5) {
            const std::string name = mqtt::exception::reason_code_str(code);
            return {Kind::REFUSED, "the broker refused the connection: " +
                                       (name.empty() ? std::string("unknown reason") : name) +
                                       " (reason code " + std::to_string(code) + ")"};
        }
        return {Kind::REFUSED, std::string("the broker refused the connection: ") +
                                   connackName(code) + " (CONNACK return code " +
                                   std::to_string(code) + ")"};
    }
    // Codes -1 and 0 carry no reason here and go on to the trace checks below.
    if (code < -1) {
        return {Kind::OTHER,
                "the client library refused the attempt: " + mqtt::exception::error_str(code) +
                    " (return code " + std::to_string(code) + ")"};
    }

    const auto& trace = attempt.trace;
    const bool connectSent = holds(trace, " -> CONNECT");
    const char* const clientCertificateHint =
        "; a broker that requires a client certificate does so when none is given "
        "(mqttCertFile, mqttKeyFile)";

    // A fatal alert written by this side means its own check refused the broker's certificate; one
    // read from the broker means the broker ended the handshake, and the client-certificate hint
    // is added when no certificate was set.
    if (const auto alert = after(trace, "SSL alert write:fatal:")) {
        return {Kind::TLS, "TLS: the broker's certificate is not accepted: " + *alert};
    }
    if (const auto alert = after(trace, "SSL alert read:fatal:")) {
        return {Kind::TLS, "TLS: the broker refused the handshake: " + *alert +
                               (attempt.clientCertificate ? "" : clientCertificateHint)};
    }
    // A failed host name check is taken as the reason only when the handshake completed and no
    // CONNECT followed.
    if (attempt.tls && !connectSent && holds(trace, "SSL negotiation finished successfully")) {
        if (const auto host = after(trace, "X509_check_host for hostname ", " failed")) {
            return {Kind::TLS, "TLS: the broker's certificate is not made out for " + *host +
                                   " (host name check failed)"};
        }
    }
    // Over TLS without a client certificate the hint names the certificate files, and over a plain
    // address it names the TLS schemes; TLS with a certificate gets no hint.
    if (connectSent) {
        std::string hint;
        if (attempt.tls && !attempt.clientCertificate) hint = clientCertificateHint;
        if (!attempt.tls)
            hint = "; a TLS listener does so with a plain connection (ssl://, mqtts://)";
        return {Kind::CLOSED,
                "the broker closed the connection without answering the CONNECT" + hint};
    }
    // The handshake began but none of the signs above appeared.
    if (holds(trace, "SSL handshake started")) {
        return {Kind::TLS, "TLS: the handshake did not complete (is the port a TLS listener?)"};
    }
    return {Kind::UNREACHABLE, "no connection to the broker (refused, unreachable or timed out)"};
}
