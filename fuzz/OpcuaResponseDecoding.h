#pragma once

#include <string_view>

#include "opcua/BinaryReader.h"
#include "opcua/ChannelMessages.h"
#include "opcua/NodeId.h"
#include "opcua/ReadMessages.h"
#include "opcua/ServiceHeaders.h"
#include "opcua/SessionMessages.h"

// Decodes a joined response message (type id, then body) with the decoder the client would pick
// for that type id. Refused input ends in a StatusCodeError.
inline void decodeAnyResponse(std::string_view message) {
    using namespace opcua;
    BinaryReader reader(message);
    const NodeId type = decodeNodeId(reader);
    switch (type.kind() == NodeId::Kind::Numeric ? type.numeric() : 0) {
        case typeids::OpenSecureChannelResponse:
            decodeOpenSecureChannelResponse(reader);
            break;
        case typeids::GetEndpointsResponse:
            decodeGetEndpointsResponse(reader);
            break;
        case typeids::CreateSessionResponse:
            decodeCreateSessionResponse(reader);
            break;
        case typeids::ActivateSessionResponse:
            decodeActivateSessionResponse(reader);
            break;
        case typeids::ReadResponse:
            decodeReadResponse(reader);
            break;
        default:
            decodeResponseHeader(reader);  // ServiceFault, CloseSessionResponse
            break;
    }
}
