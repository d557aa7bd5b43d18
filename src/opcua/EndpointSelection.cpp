#include "opcua/EndpointSelection.h"

#include <array>
#include <utility>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

struct KnownPolicy {
    const char* name;
    const char* uri;
    int strength;
};

constexpr std::array<KnownPolicy, 4> POLICIES = {{
    {"None", SECURITY_POLICY_NONE, 0},
    {"Basic256Sha256", SECURITY_POLICY_BASIC256SHA256, 1},
    {"Aes128_Sha256_RsaOaep", SECURITY_POLICY_AES128_SHA256_RSAOAEP, 2},
    {"Aes256_Sha256_RsaPss", SECURITY_POLICY_AES256_SHA256_RSAPSS, 3},
}};

const KnownPolicy* findPolicy(const std::string& nameOrUri) {
    for (const KnownPolicy& policy : POLICIES) {
        if (nameOrUri == policy.name || nameOrUri == policy.uri) {
            return &policy;
        }
    }
    return nullptr;
}

bool isBinaryTransport(const EndpointDescription& endpoint) {
    return endpoint.transportProfileUri.empty() ||
           endpoint.transportProfileUri == TRANSPORT_PROFILE_BINARY;
}

}  // namespace

std::optional<std::string> securityPolicyUri(const std::string& nameOrUri) {
    const KnownPolicy* policy = findPolicy(nameOrUri);
    if (policy == nullptr) {
        return std::nullopt;
    }
    return std::string(policy->uri);
}

std::string securityPolicyName(const std::string& uri) {
    const KnownPolicy* policy = findPolicy(uri);
    return policy == nullptr ? uri : std::string(policy->name);
}

std::optional<MessageSecurityMode> securityModeByName(const std::string& name) {
    if (name == "None") return MessageSecurityMode::None;
    if (name == "Sign") return MessageSecurityMode::Sign;
    if (name == "SignAndEncrypt") return MessageSecurityMode::SignAndEncrypt;
    return std::nullopt;
}

std::string securityModeName(MessageSecurityMode mode) {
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

const EndpointDescription& selectEndpoint(const std::vector<EndpointDescription>& endpoints,
                                          const EndpointRequirement& requirement) {
    const EndpointDescription* best = nullptr;
    std::pair<int, int> bestRank{-1, -1};
    for (const EndpointDescription& endpoint : endpoints) {
        const KnownPolicy* policy = findPolicy(endpoint.securityPolicyUri);
        if (!isBinaryTransport(endpoint) || policy == nullptr ||
            endpoint.securityMode != requirement.mode) {
            continue;
        }
        // A policy of None goes with the mode None only, and the other way round.
        if ((policy->strength == 0) != (requirement.mode == MessageSecurityMode::None)) {
            continue;
        }
        if (!requirement.policyUri.empty() && endpoint.securityPolicyUri != requirement.policyUri) {
            continue;
        }
        const std::pair<int, int> rank{endpoint.securityLevel, policy->strength};
        if (best == nullptr || rank > bestRank) {
            best = &endpoint;
            bestRank = rank;
        }
    }
    if (best != nullptr) {
        return *best;
    }
    std::string offered;
    for (const EndpointDescription& endpoint : endpoints) {
        if (!isBinaryTransport(endpoint)) {
            continue;
        }
        offered += (offered.empty() ? "" : ", ") + securityModeName(endpoint.securityMode) + "/" +
                   securityPolicyName(endpoint.securityPolicyUri);
    }
    const std::string wanted =
        securityModeName(requirement.mode) + "/" +
        (requirement.policyUri.empty() ? std::string("any policy")
                                       : securityPolicyName(requirement.policyUri));
    throw StatusCodeError(status::BadSecurityPolicyRejected,
                          "the server offers no endpoint " + wanted + "; it offers " +
                              (offered.empty() ? std::string("none") : offered));
}

}  // namespace opcua
