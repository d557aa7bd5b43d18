#pragma once

#include <optional>
#include <string>
#include <vector>

#include "opcua/SecurityPolicy.h"
#include "opcua/SessionMessages.h"

namespace opcua {

// What a source asks of the endpoint: a mode, and a policy or (null) the most secure offered.
struct EndpointRequirement {
    MessageSecurityMode mode = MessageSecurityMode::None;
    const SecurityPolicy* policy = nullptr;
};

// The endpoint to use among those GetEndpoints returned: UA TCP binary, the mode asked for, the
// policy asked for or else one this client speaks, and of those the one with the highest
// security level the server gives, then the strongest policy (the later in securityPolicies()).
// Throws StatusCodeError (BadSecurityPolicyRejected) naming what the server offers when none fits.
const EndpointDescription& selectEndpoint(const std::vector<EndpointDescription>& endpoints,
                                          const EndpointRequirement& requirement);

}  // namespace opcua
