#pragma once

#include <cstdint>
#include <string>

#include "opcua/Types.h"

namespace opcua {

// Identifies a node of a server's address space: a namespace index and a numeric, string, GUID
// or opaque identifier (OPC UA Part 3, 8.2). The default is the null node id ns=0;i=0.
class NodeId {
  public:
    enum class Kind : uint8_t { Numeric, String, Guid, ByteString };

    NodeId() = default;
    NodeId(uint16_t namespaceIndex, uint32_t identifier);
    NodeId(uint16_t namespaceIndex, std::string identifier);
    static NodeId fromGuid(uint16_t namespaceIndex, const Guid& identifier);
    static NodeId fromByteString(uint16_t namespaceIndex, std::string identifier);

    uint16_t namespaceIndex() const { return m_namespace; }
    Kind kind() const { return m_kind; }
    uint32_t numeric() const { return m_numeric; }
    // The identifier of a String or ByteString node id.
    const std::string& text() const { return m_text; }
    const Guid& guid() const { return m_guid; }

    bool isNull() const;
    // "ns=2;s=Machine.Speed", "i=2258"; opaque identifiers in hexadecimal ("b=0A1B").
    std::string toString() const;
    bool operator==(const NodeId&) const = default;

  private:
    uint16_t m_namespace = 0;
    Kind m_kind = Kind::Numeric;
    uint32_t m_numeric = 0;
    std::string m_text;
    Guid m_guid;
};

// A node id that may name its namespace by URI and point into another server (OPC UA Part
// 6, 5.2.2.10).
struct ExpandedNodeId {
    NodeId nodeId;
    std::string namespaceUri;
    uint32_t serverIndex = 0;
    bool operator==(const ExpandedNodeId&) const = default;
};

NodeId decodeNodeId(BinaryReader& reader);
ExpandedNodeId decodeExpandedNodeId(BinaryReader& reader);
void encode(BinaryWriter& writer, const NodeId& value);
void encode(BinaryWriter& writer, const ExpandedNodeId& value);

}  // namespace opcua
