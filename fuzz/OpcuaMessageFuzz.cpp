// Feeds arbitrary bytes as a joined response message (type id, then body) to the decoder the
// client would pick for that type id. Refused input must end in a StatusCodeError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "opcua/BinaryReader.h"
#include "opcua/ChannelMessages.h"
#include "opcua/NodeId.h"
#include "opcua/ReadMessages.h"
#include "opcua/ServiceHeaders.h"
#include "opcua/SessionMessages.h"
#include "opcua/StatusCodeError.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace opcua;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        BinaryReader reader(input);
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
    } catch (const StatusCodeError&) {
    }
    return 0;
}
