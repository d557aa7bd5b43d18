#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/DiagnosticInfo.h"
#include "opcua/NodeId.h"
#include "opcua/Types.h"

namespace opcua {

// Numeric ids (namespace 0) of the default binary encodings of the messages this client sends
// and receives; every service message body starts with one of them as a node id.
namespace typeids {
constexpr uint32_t ServiceFault = 397;
constexpr uint32_t GetEndpointsRequest = 428;
constexpr uint32_t GetEndpointsResponse = 431;
constexpr uint32_t OpenSecureChannelRequest = 446;
constexpr uint32_t OpenSecureChannelResponse = 449;
constexpr uint32_t CloseSecureChannelRequest = 452;
constexpr uint32_t CreateSessionRequest = 461;
constexpr uint32_t CreateSessionResponse = 464;
constexpr uint32_t ActivateSessionRequest = 467;
constexpr uint32_t ActivateSessionResponse = 470;
constexpr uint32_t CloseSessionRequest = 473;
constexpr uint32_t CloseSessionResponse = 476;
constexpr uint32_t ReadRequest = 631;
constexpr uint32_t ReadResponse = 634;
constexpr uint32_t AnonymousIdentityToken = 321;
constexpr uint32_t UserNameIdentityToken = 324;
}  // namespace typeids

// Common header of every request (OPC UA Part 4, 7.28).
struct RequestHeader {
    NodeId authenticationToken;
    DateTime timestamp;
    uint32_t requestHandle = 0;
    uint32_t returnDiagnostics = 0;
    uint32_t timeoutHintMs = 0;
};

// Common header of every response (OPC UA Part 4, 7.29).
struct ResponseHeader {
    DateTime timestamp;
    uint32_t requestHandle = 0;
    StatusCode serviceResult;
    DiagnosticInfo serviceDiagnostics;
    std::vector<std::string> stringTable;
};

void encode(BinaryWriter& writer, const RequestHeader& header);
ResponseHeader decodeResponseHeader(BinaryReader& reader);
void encode(BinaryWriter& writer, const ResponseHeader& header);

// Skips an extension object the client does not use (additional headers and the like).
void skipExtensionObject(BinaryReader& reader);

}  // namespace opcua
