/*
 * Builds the retained state messages as JSON text; the three public forms differ only in which
 * optional fields the shared builder adds.
 */
#include "output/MqttStateMessage.h"

#include "output/JsonText.h"

namespace mqttstate {

namespace {

// A null sinceMillis or reason leaves that field out. The state and reason are written unescaped
// because they are only the literals passed below; the version is escaped.
std::string message(const char* state, const int64_t* sinceMillis, const char* reason,
                    const std::string& version) {
    std::string text = "{\"state\":\"";
    text += state;
    text += '"';
    if (sinceMillis != nullptr) {
        text += ",\"since\":";
        jsontext::appendInt(text, *sinceMillis);
    }
    if (reason != nullptr) {
        text += ",\"reason\":\"";
        text += reason;
        text += '"';
    }
    text += ",\"version\":\"";
    jsontext::appendEscaped(text, version);
    text += "\"}";
    return text;
}

}  // namespace

std::string online(int64_t sinceMillis, const std::string& version) {
    return message("online", &sinceMillis, nullptr, version);
}

std::string stopped(int64_t sinceMillis, const std::string& version) {
    return message("offline", &sinceMillis, "stopped", version);
}

std::string lost(const std::string& version) {
    return message("offline", nullptr, "connection lost", version);
}

}  // namespace mqttstate
