#pragma once

#include <cstdint>
#include <string>
#include <string_view>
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

// The ReadValueIds of a node list (one attribute, no index range, the default encoding), encoded
// once and sent as they are in every Read of the list or of a part of it.
class ReadList {
  public:
    explicit ReadList(const std::vector<NodeId>& nodes, uint32_t attributeId = ATTRIBUTE_VALUE);
    ReadList(const NodeId* nodes, std::size_t count, uint32_t attributeId = ATTRIBUTE_VALUE);

    std::size_t size() const { return m_offsets.size() - 1; }
    bool empty() const { return size() == 0; }
    // The encoded ReadValueIds of the nodes [first, first + count).
    std::string_view encoded(std::size_t first, std::size_t count) const {
        return std::string_view(m_bytes).substr(m_offsets[first],
                                                m_offsets[first + count] - m_offsets[first]);
    }

  private:
    std::string m_bytes;
    std::vector<std::size_t> m_offsets;  // start of each node's ReadValueId, then the end
};

// The request body of nodes [first, first + count) of a prepared list.
void encodeReadRequest(BinaryWriter& writer, const RequestHeader& header,
                       TimestampsToReturn timestamps, const ReadList& nodes, std::size_t first,
                       std::size_t count);

// The request body after the type id: one attribute of each of count nodes.
void encodeReadRequest(BinaryWriter& writer, const RequestHeader& header,
                       TimestampsToReturn timestamps, const NodeId* nodes, std::size_t count,
                       uint32_t attributeId = ATTRIBUTE_VALUE);
// A value the reader's limits do not allow (an over-long array) becomes that node's result with
// status BadEncodingLimitsExceeded; the other results are decoded as usual.
ReadResponse decodeReadResponse(BinaryReader& reader);
void encode(BinaryWriter& writer, const ReadResponse& response);

}  // namespace opcua
