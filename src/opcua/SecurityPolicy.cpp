/*
 * Keeps the four security policies this client speaks in one fixed table and answers lookups over
 * it, along with turning message security modes into names and back. The accessors hand out
 * references into that static table, so they stay valid for the whole program, and
 * securityPolicies() keeps None first because None sits at index 0.
 */
#include "opcua/SecurityPolicy.h"

#include <array>

namespace opcua {

namespace {

using Signature = AsymmetricSignatureAlgorithm;
using Encryption = AsymmetricEncryptionAlgorithm;

// OPC UA Part 7, the security policy facets of the same names.
constexpr std::array<SecurityPolicy, 4> POLICIES{{
    {"None", "http://opcfoundation.org/UA/SecurityPolicy#None", Signature::None, Encryption::None,
     0, 0, 0, 0},
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
     Signature::RsaPkcs15Sha256, Encryption::RsaOaepSha1, 32, 32, 2048, 4096},
    {"Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
     Signature::RsaPkcs15Sha256, Encryption::RsaOaepSha1, 16, 32, 2048, 4096},
    {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
     Signature::RsaPssSha256, Encryption::RsaOaepSha256, 32, 32, 2048, 4096},
}};

}  // namespace

// The Invalid case falls through to the shared return below, so any value outside the enumerators,
// such as a mode cast from 7, also yields "Invalid".
std::string_view messageSecurityModeName(MessageSecurityMode mode) {
    switch (mode) {
        case MessageSecurityMode::None:
            return "None";
        case MessageSecurityMode::Sign:
            return "Sign";
        case MessageSecurityMode::SignAndEncrypt:
            return "SignAndEncrypt";
        case MessageSecurityMode::Invalid:
            break;
    }
    return "Invalid";
}

std::optional<MessageSecurityMode> findMessageSecurityMode(std::string_view name) {
    // Invalid is left out of the candidates, so the name "Invalid" gives nullopt rather than the
    // Invalid mode.
    for (const auto mode : {MessageSecurityMode::None, MessageSecurityMode::Sign,
                            MessageSecurityMode::SignAndEncrypt}) {
        if (messageSecurityModeName(mode) == name) return mode;
    }
    return std::nullopt;
}

// These indexes must follow the order of POLICIES above.
const SecurityPolicy& securityPolicyNone() { return POLICIES[0]; }
const SecurityPolicy& securityPolicyBasic256Sha256() { return POLICIES[1]; }
const SecurityPolicy& securityPolicyAes128Sha256RsaOaep() { return POLICIES[2]; }
const SecurityPolicy& securityPolicyAes256Sha256RsaPss() { return POLICIES[3]; }

std::span<const SecurityPolicy> securityPolicies() { return POLICIES; }

const SecurityPolicy* findSecurityPolicy(std::string_view uriOrName) {
    // A plain linear scan with exact, case-sensitive comparisons against either field; the first
    // match wins.
    for (const auto& policy : POLICIES) {
        if (policy.uri == uriOrName || policy.name == uriOrName) return &policy;
    }
    return nullptr;
}

}  // namespace opcua
