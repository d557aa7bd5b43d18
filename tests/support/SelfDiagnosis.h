#pragma once

#include <json/json.h>

#include <optional>
#include <set>
#include <string>

namespace testsupport {

// The self-diagnosis document of the binary's API on 127.0.0.1:port (/api/status/RuntimeTests);
// nothing when the API does not answer or answers no JSON yet. `answer`, when given, receives
// the status and body of the answer, or why there was none, for failure messages.
std::optional<Json::Value> diagnosisDocument(int apiPort, std::string* answer = nullptr);
// The codes of the self-diagnosis messages active now; nothing when the API does not answer.
std::optional<std::set<int>> activeMessageCodes(int apiPort, std::string* answer = nullptr);
// Whether message `code` is active now (false when the API does not answer).
bool messageActive(int apiPort, int code);

}  // namespace testsupport
