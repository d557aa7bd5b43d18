#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
    // The standard text form (OPC UA Part 6, 5.3.1.10): "ns=2;s=Machine.Speed", "i=2258",
    // "ns=3;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", "ns=1;b=M/RbKBsRVkePCePcx24oRA==".
    std::string toString() const;
    // Reads the standard text form; "ns=" may be left out for namespace 0. Nothing for a text
    // that is not a node id in that form.
    static std::optional<NodeId> parse(std::string_view text);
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

// Standard base64 (RFC 4648) with padding; decoding takes padded input only.
std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

NodeId decodeNodeId(BinaryReader& reader);
ExpandedNodeId decodeExpandedNodeId(BinaryReader& reader);
void encode(BinaryWriter& writer, const NodeId& value);
void encode(BinaryWriter& writer, const ExpandedNodeId& value);

}  // namespace opcua
