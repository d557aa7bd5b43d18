/*
 * Converts node ids between three forms: the OPC UA binary encoding read through BinaryReader and
 * written through BinaryWriter, the standard text form that toString writes and parse reads, and
 * base64 for the bytes of opaque identifiers. decodeBody and encodeWithFlags hold the layout of
 * each identifier format, and both the plain and the expanded variants use them. The expanded
 * encoder puts its flag bits into the same leading byte, then appends the URI and the server index
 * after the body, in the order the expanded decoder reads them. The text parser strips an optional
 * "ns=<index>;" prefix, then dispatches on the letter in front of '='.
 */
#include "opcua/NodeId.h"

#include <charconv>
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
// Keeps the low six bits so decodeExpandedNodeId can drop the two flags before it chooses a
// format.
constexpr uint8_t FORMAT_MASK = 0x3F;
constexpr uint8_t FLAG_NAMESPACE_URI = 0x80;
constexpr uint8_t FLAG_SERVER_INDEX = 0x40;

// Reads the identifier after the encoding byte. The format must already be free of flag bits; a
// flagged or unknown value reaches the default case and throws BadDecodingError. The two compact
// formats spend fewer bytes on the namespace: TwoByte has none, so it is always namespace 0 with a
// one-byte identifier, and FourByte has a one-byte namespace with a UInt16 identifier.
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

// Writes the encoding byte with the flags ORed into its high bits, then the body. Numeric ids take
// the smallest format that fits. For example, ns=0;i=85 becomes the two bytes 0x00 0x55.
// ns=2;i=1000 becomes 0x01, 0x02 and then 1000 as a UInt16. ns=300;i=5 needs the full numeric
// format because 300 does not fit a byte.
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
        // Uses the same layout as String and differs only in the format byte, so the identifier
        // bytes go out through writeString here as well.
        case NodeId::Kind::ByteString:
            writer.writeByte(FORMAT_BYTE_STRING | flags);
            writer.writeUInt16(ns);
            writer.writeString(value.text());
            return;
    }
}

}  // namespace

// A numeric id leaves m_text and m_guid at their defaults. The same holds for the other kinds and
// their unused fields, so the defaulted operator== compares only the identifier that matters.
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

// Moves the bytes into m_text through the string constructor, then changes the kind. A String id
// and a ByteString id with the same bytes therefore differ only in m_kind, and they are not equal.
NodeId NodeId::fromByteString(uint16_t namespaceIndex, std::string identifier) {
    NodeId id(namespaceIndex, std::move(identifier));
    id.m_kind = Kind::ByteString;
    return id;
}

// Null requires namespace 0 plus the empty identifier of the kind: numeric 0, a
// default-constructed Guid, or empty text for String and ByteString.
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

// Namespace 0 is written without a prefix, so NodeId(0, 2258u) gives "i=2258" and NodeId(2,
// "Speed") gives "ns=2;s=Speed". Opaque bytes are written as base64 so that parse can read them
// back. The trailing return is reached only for a Kind value outside the four enumerators.
std::string NodeId::toString() const {
    std::string text = m_namespace == 0 ? "" : "ns=" + std::to_string(m_namespace) + ";";
    switch (m_kind) {
        case Kind::Numeric:
            return text + "i=" + std::to_string(m_numeric);
        case Kind::String:
            return text + "s=" + m_text;
        case Kind::Guid:
            return text + "g=" + m_guid.toString();
        case Kind::ByteString:
            return text + "b=" + encodeBase64(m_text);
    }
    return text;
}

namespace {

// Accepts only a non-empty text made up entirely of digits of the base whose value fits T.
// from_chars takes no '+' or '-' for an unsigned T, and leftover characters or overflow give
// nothing. For example, "65536" for uint16_t overflows and "12a" stops at 'a'; both give nullopt.
template <typename T>
std::optional<T> parseUnsigned(std::string_view text, int base = 10) {
    T value{};
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Checks the 36-character layout with dashes at offsets 8, 13, 18 and 23. It parses the first
// three groups as data1, data2 and data3, and the last two groups as eight single bytes of data4.
// Base-16 from_chars accepts upper-case and lower-case digits alike.
std::optional<Guid> parseGuid(std::string_view text) {
    // 8-4-4-4-12 hexadecimal digits.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    Guid guid;
    const auto data1 = parseUnsigned<uint32_t>(text.substr(0, 8), 16);
    const auto data2 = parseUnsigned<uint16_t>(text.substr(9, 4), 16);
    const auto data3 = parseUnsigned<uint16_t>(text.substr(14, 4), 16);
    if (!data1 || !data2 || !data3) return std::nullopt;
    guid.data1 = *data1;
    guid.data2 = *data2;
    guid.data3 = *data3;
    // Joins the 4-digit and 12-digit groups into one 16-digit run, so each data4 byte takes two
    // consecutive digits from it.
    const std::string tail = std::string(text.substr(19, 4)) + std::string(text.substr(24, 12));
    for (std::size_t i = 0; i < 8; ++i) {
        const auto byte = parseUnsigned<uint8_t>(std::string_view(tail).substr(2 * i, 2), 16);
        if (!byte) return std::nullopt;
        guid.data4[i] = *byte;
    }
    return guid;
}

constexpr char BASE64_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for every character outside the alphabet, '=' included, so padding has to be handled
// by the caller before this lookup.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Packs up to three bytes into a 24-bit group and emits four 6-bit characters, with '=' in place
// of each character that has no input byte. For example, one byte gives two characters plus "==",
// and two bytes give three characters plus "=". The output is 4 * ceil(n / 3) characters long,
// which is what the reserve makes room for, and empty input gives empty text.
std::string encodeBase64(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // The cast goes through uint8_t so a byte above 0x7F does not sign-extend into the high
        // bits of the group.
        uint32_t group = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (left > 1) group |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        if (left > 2) group |= static_cast<uint8_t>(bytes[i + 2]);
        text += BASE64_ALPHABET[(group >> 18) & 0x3F];
        text += BASE64_ALPHABET[(group >> 12) & 0x3F];
        text += left > 1 ? BASE64_ALPHABET[(group >> 6) & 0x3F] : '=';
        text += left > 2 ? BASE64_ALPHABET[group & 0x3F] : '=';
    }
    return text;
}

// Requires a multiple of four characters. Padding may appear only in the last group, as "xx==" or
// "xxx=", and padded positions count as zero bits. Each group yields three bytes, less one per
// '='; for example, "TWE=" has padding 1 and gives two bytes. An '=' anywhere else fails through
// base64Value. Empty text gives an empty string, not nullopt.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const int padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
        if (padding == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" is no padding
        uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // Marks the last `padding` positions as padded; for example, with padding 2, positions
            // 2 and 3 are filled with zero instead of being looked up.
            const bool padded = static_cast<int>(j) >= 4 - padding;
            const int value = padded ? 0 : base64Value(text[i + j]);
            if (value < 0) return std::nullopt;
            group = (group << 6) | static_cast<uint32_t>(value);
        }
        bytes += static_cast<char>((group >> 16) & 0xFF);
        if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

// For example, "ns=2;s=Machine.Speed" gives namespace 2, and the rest "s=Machine.Speed" is then
// read. Without "ns=" the namespace is 0. Exactly one letter must come before '='. Everything
// after "s=" is the identifier, so it may contain ';' or '='. Empty string and opaque identifiers
// are rejected, and so are empty digits after "i=", through parseUnsigned.
std::optional<NodeId> NodeId::parse(std::string_view text) {
    uint16_t ns = 0;
    if (text.substr(0, 3) == "ns=") {
        // The first ';' ends the index. The text between "ns=" and that ';' must be digits that
        // fit a UInt16, so "ns=70000;i=1" gives nothing.
        const std::size_t semicolon = text.find(';');
        if (semicolon == std::string_view::npos) return std::nullopt;
        const auto index = parseUnsigned<uint16_t>(text.substr(3, semicolon - 3));
        if (!index) return std::nullopt;
        ns = *index;
        text.remove_prefix(semicolon + 1);
    }
    if (text.size() < 2 || text[1] != '=') return std::nullopt;
    const std::string_view identifier = text.substr(2);
    switch (text[0]) {
        case 'i': {
            const auto number = parseUnsigned<uint32_t>(identifier);
            if (!number) return std::nullopt;
            return NodeId(ns, *number);
        }
        case 's':
            if (identifier.empty()) return std::nullopt;
            return NodeId(ns, std::string(identifier));
        case 'g': {
            const auto guid = parseGuid(identifier);
            if (!guid) return std::nullopt;
            return fromGuid(ns, *guid);
        }
        case 'b': {
            auto bytes = decodeBase64(identifier);
            if (!bytes || bytes->empty()) return std::nullopt;
            return fromByteString(ns, std::move(*bytes));
        }
        default:
            return std::nullopt;
    }
}

// A plain node id may not carry the two expanded flags; a set flag throws instead of leaving a URI
// or server index unread. The byte is passed on unmasked, and decodeBody rejects any format above
// 5.
NodeId decodeNodeId(BinaryReader& reader) {
    const uint8_t encoding = reader.readByte();
    if (encoding & (FLAG_NAMESPACE_URI | FLAG_SERVER_INDEX)) {
        throw StatusCodeError(status::BadDecodingError, "expanded node id flags in a node id");
    }
    return decodeBody(reader, encoding);
}

// Masks off the flags to read the body, then reads the URI and the server index only when their
// flags are set, in the order the encoder writes them.
ExpandedNodeId decodeExpandedNodeId(BinaryReader& reader) {
    const uint8_t encoding = reader.readByte();
    ExpandedNodeId id;
    id.nodeId = decodeBody(reader, encoding & FORMAT_MASK);
    if (encoding & FLAG_NAMESPACE_URI) id.namespaceUri = reader.readString();
    if (encoding & FLAG_SERVER_INDEX) id.serverIndex = reader.readUInt32();
    return id;
}

void encode(BinaryWriter& writer, const NodeId& value) { encodeWithFlags(writer, value, 0); }

// The flags follow from the values. An empty URI and server index 0 set no flag, so such an id
// encodes byte for byte like its plain NodeId and decodes back with the same empty and zero
// fields.
void encode(BinaryWriter& writer, const ExpandedNodeId& value) {
    uint8_t flags = 0;
    if (!value.namespaceUri.empty()) flags |= FLAG_NAMESPACE_URI;
    if (value.serverIndex != 0) flags |= FLAG_SERVER_INDEX;
    encodeWithFlags(writer, value.nodeId, flags);
    if (flags & FLAG_NAMESPACE_URI) writer.writeString(value.namespaceUri);
    if (flags & FLAG_SERVER_INDEX) writer.writeUInt32(value.serverIndex);
}

}  // namespace opcua
