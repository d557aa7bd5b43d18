#pragma once

#include <optional>
#include <string>
#include <string_view>

// Secrets never leave the service in clear. Every text that may hold one passes through here
// before it is shown (the settings route, status documents, metrics) or logged, so there is one
// rule for what counts as a secret and one way of hiding it.
namespace secretmask {

// What is shown in place of a secret.
inline constexpr const char* MASK = "***";

// A member holds a secret when its name contains "passw" in any case (settingsPassword,
// mqttPasswort, password, ...).
bool isSecretName(std::string_view name);

// An address that carries credentials: "[scheme://]user[:password]@host...".
struct AddressCredentials {
    std::string scheme;                   // "opc.tcp://", or empty
    std::string user;                     // may be empty
    std::optional<std::string> password;  // none without a ":" after the user
    std::string host;                     // everything after the separating "@"
};

// The credentials of an address, nothing for any other text. The separator is the last "@",
// so a password may hold any character ("/", "@", ":" too); the user ends at its first ":".
// Without a scheme the text counts as an address only when the user holds no blank and no "/"
// and the host is not empty and holds no blank.
std::optional<AddressCredentials> splitAddressCredentials(std::string_view text);

// The text with the password of an address replaced by MASK, with or without a scheme:
// "opc.tcp://user:pa/ss@host:4840" → "opc.tcp://user:***@host:4840",
// "u2:pw@host:1883" → "u2:***@host:1883". An empty password stays empty; any other text is
// returned as it is.
std::string maskAddressPassword(std::string_view text);

}  // namespace secretmask
