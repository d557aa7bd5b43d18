/*
 * parseJson reads through jsoncpp's stream operator, which throws on malformed text. tryParseJson
 * uses parseFromStream with default settings and turns failure into nullopt, discarding the error
 * text.
 */
#include "support/JsonText.h"

#include <sstream>

namespace testsupport {

Json::Value parseJson(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

std::optional<Json::Value> tryParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors)) {
        return std::nullopt;
    }
    return value;
}

}  // namespace testsupport
