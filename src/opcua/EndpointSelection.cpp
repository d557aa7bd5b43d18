#include "opcua/EndpointSelection.h"

#include <utility>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

bool isBinaryTransport(const EndpointDescription& endpoint) {
    return endpoint.transportProfileUri.empty() ||
           endpoint.transportProfileUri == TRANSPORT_PROFILE_BINARY;
}

// The place of a policy among those this client speaks, weakest first; -1 for others.
int strengthOf(const SecurityPolicy* policy) {
    const auto all = securityPolicies();
    for (size_t i = 0; i < all.size(); ++i) {
        if (&all[i] == policy) return static_cast<int>(i);
    }
    return -1;
}

std::string nameOf(const std::string& policyUri) {
    const SecurityPolicy* policy = findSecurityPolicy(policyUri);
    return policy == nullptr ? policyUri : std::string(policy->name);
}

}  // namespace

const EndpointDescription& selectEndpoint(const std::vector<EndpointDescription>& endpoints,
                                          const EndpointRequirement& requirement) {
    const EndpointDescription* best = nullptr;
    std::pair<int, int> bestRank{-1, -1};
    for (const EndpointDescription& endpoint : endpoints) {
        const SecurityPolicy* policy = findSecurityPolicy(endpoint.securityPolicyUri);
        if (!isBinaryTransport(endpoint) || policy == nullptr ||
            endpoint.securityMode != requirement.mode) {
            continue;
        }
        // A policy of None goes with the mode None only, and the other way round.
        if (policy->isNone() != (requirement.mode == MessageSecurityMode::None)) continue;
        if (requirement.policy != nullptr && policy != requirement.policy) continue;
        const std::pair<int, int> rank{endpoint.securityLevel, strengthOf(policy)};
        if (best == nullptr || rank > bestRank) {
            best = &endpoint;
            bestRank = rank;
        }
    }
    if (best != nullptr) return *best;

    std::string offered;
    for (const EndpointDescription& endpoint : endpoints) {
        if (!isBinaryTransport(endpoint)) continue;
        offered += (offered.empty() ? "" : ", ") +
                   std::string(messageSecurityModeName(endpoint.securityMode)) + "/" +
                   nameOf(endpoint.securityPolicyUri);
    }
    const std::string wanted =
        std::string(messageSecurityModeName(requirement.mode)) + "/" +
        (requirement.policy == nullptr ? std::string("any policy")
                                       : std::string(requirement.policy->name));
    throw StatusCodeError(status::BadSecurityPolicyRejected,
                          "the server offers no endpoint " + wanted + "; it offers " +
                              (offered.empty() ? std::string("none") : offered));
}

}  // namespace opcua
