#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>

// The request bodies that the HTTP API reads, and the masking of secrets in the settings it
// hands out. Nothing here touches a socket or a file.
namespace restapi {

// What GET /api/getSettings shows in place of a secret.
inline constexpr const char* SECRET_MASK = "***";

// Any JSON text (comments allowed) with nothing but white space after it.
std::optional<Json::Value> parseJsonBody(std::string_view body);
// A complete settings document: a JSON object.
std::optional<Json::Value> parseSettingsBody(std::string_view body);
// A channel description: any JSON text.
std::optional<Json::Value> parseDescriptionBody(std::string_view body);

// Members that are missing, not strings, or in a body that does not parse are empty.
struct LoginRequest {
    std::string username;
    std::string password;
};
LoginRequest parseLoginBody(std::string_view body);

struct PasswordChangeRequest {
    std::string oldPassword;
    std::string newPassword;
};
PasswordChangeRequest parsePasswordBody(std::string_view body);

// A member holds a secret when its name contains "passw" in any case (settingsPassword,
// mqttPasswort, password, ...).
bool isSecretMember(const std::string& name);
// The tree with every secret member that is neither null nor an empty string replaced by
// SECRET_MASK, at any depth (inside arrays too).
// Also masks the password of every address with credentials ("scheme://user:***@host").
Json::Value maskSecrets(const Json::Value& tree);
// "opc.tcp://user:password@host:4840" → "opc.tcp://user:***@host:4840"; other text unchanged.
std::string maskAddressPassword(const std::string& text);
// The posted tree with every secret member that holds exactly SECRET_MASK given back the value
// of the same member in the stored tree (same path; array elements by position). A mask with
// no stored counterpart stays as it is.
Json::Value restoreMaskedSecrets(const Json::Value& posted, const Json::Value& stored);

}  // namespace restapi
