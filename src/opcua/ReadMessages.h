#pragma once

#include <cstdint>
#include <vector>

#include "opcua/DataValue.h"
#include "opcua/DiagnosticInfo.h"
#include "opcua/NodeId.h"
#include "opcua/ServiceHeaders.h"

namespace opcua {

// The Read service (OPC UA Part 4, 5.10.2).

constexpr uint32_t ATTRIBUTE_VALUE = 13;

enum class TimestampsToReturn : uint32_t { Source = 0, Server = 1, Both = 2, Neither = 3 };

struct ReadResponse {
    ResponseHeader header;
    std::vector<DataValue> results;
    std::vector<DiagnosticInfo> diagnosticInfos;
};

// The request body after the type id: one attribute of each of count nodes.
void encodeReadRequest(BinaryWriter& writer, const RequestHeader& header,
                       TimestampsToReturn timestamps, const NodeId* nodes, std::size_t count,
                       uint32_t attributeId = ATTRIBUTE_VALUE);
ReadResponse decodeReadResponse(BinaryReader& reader);
void encode(BinaryWriter& writer, const ReadResponse& response);

}  // namespace opcua
