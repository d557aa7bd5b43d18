#pragma once

#include <json/json.h>

#include <optional>
#include <string>

namespace testsupport {

// The JSON of a text; throws when it is not JSON.
Json::Value parseJson(const std::string& text);
// The JSON of a text, or nothing when it is not JSON (a document not ready yet, a file being
// rewritten).
std::optional<Json::Value> tryParseJson(const std::string& text);

}  // namespace testsupport
