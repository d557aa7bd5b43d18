#include "opcua/NodeId.h"

#include <cstdio>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Encoding byte of a node id (OPC UA Part 6, 5.2.2.9): the format in the low six bits, two flags
// that only an ExpandedNodeId may set in the high bits.
constexpr uint8_t FORMAT_TWO_BYTE = 0x00;
constexpr uint8_t FORMAT_FOUR_BYTE = 0x01;
constexpr uint8_t FORMAT_NUMERIC = 0x02;
constexpr uint8_t FORMAT_STRING = 0x03;
constexpr uint8_t FORMAT_GUID = 0x04;
constexpr uint8_t FORMAT_BYTE_STRING = 0x05;
constexpr uint8_t FORMAT_MASK = 0x3F;
constexpr uint8_t FLAG_NAMESPACE_URI = 0x80;
constexpr uint8_t FLAG_SERVER_INDEX = 0x40;

NodeId decodeBody(BinaryReader& reader, uint8_t format) {
    switch (format) {
        case FORMAT_TWO_BYTE:
            return NodeId(0, reader.readByte());
        case FORMAT_FOUR_BYTE: {
            const uint8_t ns = reader.readByte();
            return NodeId(ns, reader.readUInt16());
        }
        case FORMAT_NUMERIC: {
            const uint16_t ns = reader.readUInt16();
            return NodeId(ns, reader.readUInt32());
        }
        case FORMAT_STRING: {
            const uint16_t ns = reader.readUInt16();
            return NodeId(ns, reader.readString());
        }
        case FORMAT_GUID: {
            const uint16_t ns = reader.readUInt16();
            return NodeId::fromGuid(ns, decodeGuid(reader));
        }
        case FORMAT_BYTE_STRING: {
            const uint16_t ns = reader.readUInt16();
            return NodeId::fromByteString(ns, reader.readString());
        }
        default:
            throw StatusCodeError(status::BadDecodingError, "unknown node id encoding");
    }
}

void encodeWithFlags(BinaryWriter& writer, const NodeId& value, uint8_t flags) {
    const uint16_t ns = value.namespaceIndex();
    switch (value.kind()) {
        case NodeId::Kind::Numeric:
            if (ns == 0 && value.numeric() <= 0xFF) {
                writer.writeByte(FORMAT_TWO_BYTE | flags);
                writer.writeByte(static_cast<uint8_t>(value.numeric()));
            } else if (ns <= 0xFF && value.numeric() <= 0xFFFF) {
                writer.writeByte(FORMAT_FOUR_BYTE | flags);
                writer.writeByte(static_cast<uint8_t>(ns));
                writer.writeUInt16(static_cast<uint16_t>(value.numeric()));
            } else {
                writer.writeByte(FORMAT_NUMERIC | flags);
                writer.writeUInt16(ns);
                writer.writeUInt32(value.numeric());
            }
            return;
        case NodeId::Kind::String:
            writer.writeByte(FORMAT_STRING | flags);
            writer.writeUInt16(ns);
            writer.writeString(value.text());
            return;
        case NodeId::Kind::Guid:
            writer.writeByte(FORMAT_GUID | flags);
            writer.writeUInt16(ns);
            encode(writer, value.guid());
            return;
        case NodeId::Kind::ByteString:
            writer.writeByte(FORMAT_BYTE_STRING | flags);
            writer.writeUInt16(ns);
            writer.writeString(value.text());
            return;
    }
}

}  // namespace

NodeId::NodeId(uint16_t namespaceIndex, uint32_t identifier)
    : m_namespace(namespaceIndex), m_kind(Kind::Numeric), m_numeric(identifier) {}

NodeId::NodeId(uint16_t namespaceIndex, std::string identifier)
    : m_namespace(namespaceIndex), m_kind(Kind::String), m_text(std::move(identifier)) {}

NodeId NodeId::fromGuid(uint16_t namespaceIndex, const Guid& identifier) {
    NodeId id;
    id.m_namespace = namespaceIndex;
    id.m_kind = Kind::Guid;
    id.m_guid = identifier;
    return id;
}

NodeId NodeId::fromByteString(uint16_t namespaceIndex, std::string identifier) {
    NodeId id(namespaceIndex, std::move(identifier));
    id.m_kind = Kind::ByteString;
    return id;
}

bool NodeId::isNull() const {
    if (m_namespace != 0) return false;
    switch (m_kind) {
        case Kind::Numeric:
            return m_numeric == 0;
        case Kind::Guid:
            return m_guid == Guid{};
        default:
            return m_text.empty();
    }
}

std::string NodeId::toString() const {
    std::string text = m_namespace == 0 ? "" : "ns=" + std::to_string(m_namespace) + ";";
    switch (m_kind) {
        case Kind::Numeric:
            return text + "i=" + std::to_string(m_numeric);
        case Kind::String:
            return text + "s=" + m_text;
        case Kind::Guid:
            return text + "g=" + m_guid.toString();
        case Kind::ByteString: {
            text += "b=";
            char hex[3];
            for (const char c : m_text) {
                std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
                text += hex;
            }
            return text;
        }
    }
    return text;
}

NodeId decodeNodeId(BinaryReader& reader) {
    const uint8_t encoding = reader.readByte();
    if (encoding & (FLAG_NAMESPACE_URI | FLAG_SERVER_INDEX)) {
        throw StatusCodeError(status::BadDecodingError, "expanded node id flags in a node id");
    }
    return decodeBody(reader, encoding);
}

ExpandedNodeId decodeExpandedNodeId(BinaryReader& reader) {
    const uint8_t encoding = reader.readByte();
    ExpandedNodeId id;
    id.nodeId = decodeBody(reader, encoding & FORMAT_MASK);
    if (encoding & FLAG_NAMESPACE_URI) id.namespaceUri = reader.readString();
    if (encoding & FLAG_SERVER_INDEX) id.serverIndex = reader.readUInt32();
    return id;
}

void encode(BinaryWriter& writer, const NodeId& value) { encodeWithFlags(writer, value, 0); }

void encode(BinaryWriter& writer, const ExpandedNodeId& value) {
    uint8_t flags = 0;
    if (!value.namespaceUri.empty()) flags |= FLAG_NAMESPACE_URI;
    if (value.serverIndex != 0) flags |= FLAG_SERVER_INDEX;
    encodeWithFlags(writer, value.nodeId, flags);
    if (flags & FLAG_NAMESPACE_URI) writer.writeString(value.namespaceUri);
    if (flags & FLAG_SERVER_INDEX) writer.writeUInt32(value.serverIndex);
}

}  // namespace opcua
