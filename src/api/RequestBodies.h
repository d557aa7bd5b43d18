#pragma once

#include <json/json.h>

#include <optional>
#include <string>
#include <string_view>

// The request bodies that the HTTP API reads, and the masking of secrets in the settings it
// hands out and takes back. Nothing here touches a socket or a file.
namespace restapi {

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

// The tree with every secret member (secretmask::isSecretName) that is neither null nor an
// empty string replaced by secretmask::MASK, at any depth (inside arrays too), and the password
// of every address with credentials masked ("scheme://user:***@host").
Json::Value maskSecrets(const Json::Value& tree);

// What restoreMaskedSecrets makes of a posted tree: the tree to store, or why none may be stored.
struct RestoredSecrets {
    std::optional<Json::Value> tree;
    std::string error;  // set when tree is empty
};
// The posted tree with the stored secrets put back where maskSecrets hid them. A secret member
// that holds the mask, or an address that comes back exactly in its masked form, takes the
// stored value; a secret member missing from the posted tree keeps the stored one. The stored
// counterpart is the member of the same name; among the entries of an array, the one with the
// same "name" member (the k-th of that name for the k-th), or the one at the same position for
// entries without a name. A mask without a stored value it could have come from refuses the
// whole tree, with an error that names its path ("vantrelSources[1].password").
RestoredSecrets restoreMaskedSecrets(const Json::Value& posted, const Json::Value& stored);

}  // namespace restapi
