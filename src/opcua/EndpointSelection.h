#pragma once

#include <optional>
#include <string>
#include <vector>

#include "opcua/SessionMessages.h"

namespace opcua {

// The security policies this client speaks besides None and Basic256Sha256.
inline constexpr const char* SECURITY_POLICY_AES128_SHA256_RSAOAEP =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep";
inline constexpr const char* SECURITY_POLICY_AES256_SHA256_RSAPSS =
    "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";

// The full URI of a policy given by its short name ("Basic256Sha256") or its URI; nothing for a
// policy this client does not speak.
std::optional<std::string> securityPolicyUri(const std::string& nameOrUri);
// "Basic256Sha256" for its URI; the URI itself when it is not one of ours.
std::string securityPolicyName(const std::string& uri);
// "None", "Sign", "SignAndEncrypt"; nothing for anything else.
std::optional<MessageSecurityMode> securityModeByName(const std::string& name);
std::string securityModeName(MessageSecurityMode mode);

// What a source asks of the endpoint: a mode, and a policy or (empty) the most secure offered.
struct EndpointRequirement {
    MessageSecurityMode mode = MessageSecurityMode::None;
    std::string policyUri;
};

// The endpoint to use among those GetEndpoints returned: UA TCP binary, the mode asked for, the
// policy asked for or else one this client speaks, and of those the one with the highest
// security level the server gives, then the strongest policy. Throws StatusCodeError
// (BadSecurityPolicyRejected) naming what the server offers when none fits.
const EndpointDescription& selectEndpoint(const std::vector<EndpointDescription>& endpoints,
                                          const EndpointRequirement& requirement);

}  // namespace opcua
