#include "opcua/Variant.h"

#include <cstddef>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/DataValue.h"
#include "opcua/DiagnosticInfo.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

static_assert(std::variant_size_v<Scalar> == 26, "one alternative per built-in type");

namespace {

constexpr uint8_t TYPE_MASK = 0x3F;
constexpr uint8_t FLAG_DIMENSIONS = 0x40;
constexpr uint8_t FLAG_ARRAY = 0x80;
constexpr uint8_t LAST_TYPE = static_cast<uint8_t>(BuiltinType::DiagnosticInfo);

[[noreturn]] void fail(const char* what) { throw StatusCodeError(status::BadDecodingError, what); }

// The fewest bytes one encoded element of the type takes; bounds array lengths before allocation.
std::size_t minimumEncodedSize(BuiltinType type) {
    switch (type) {
        case BuiltinType::Int16:
        case BuiltinType::UInt16:
        case BuiltinType::NodeId:
        case BuiltinType::ExpandedNodeId:
            return 2;
        case BuiltinType::ExtensionObject:
            return 3;
        case BuiltinType::Int32:
        case BuiltinType::UInt32:
        case BuiltinType::Float:
        case BuiltinType::String:
        case BuiltinType::ByteString:
        case BuiltinType::XmlElement:
        case BuiltinType::StatusCode:
            return 4;
        case BuiltinType::QualifiedName:
            return 6;
        case BuiltinType::Int64:
        case BuiltinType::UInt64:
        case BuiltinType::Double:
        case BuiltinType::DateTime:
            return 8;
        case BuiltinType::Guid:
            return 16;
        default:
            return 1;
    }
}

Scalar decodeScalar(BinaryReader& reader, BuiltinType type) {
    switch (type) {
        case BuiltinType::Boolean:
            return reader.readBoolean();
        case BuiltinType::SByte:
            return reader.readSByte();
        case BuiltinType::Byte:
            return reader.readByte();
        case BuiltinType::Int16:
            return reader.readInt16();
        case BuiltinType::UInt16:
            return reader.readUInt16();
        case BuiltinType::Int32:
            return reader.readInt32();
        case BuiltinType::UInt32:
            return reader.readUInt32();
        case BuiltinType::Int64:
            return reader.readInt64();
        case BuiltinType::UInt64:
            return reader.readUInt64();
        case BuiltinType::Float:
            return reader.readFloat();
        case BuiltinType::Double:
            return reader.readDouble();
        case BuiltinType::String:
            return reader.readString();
        case BuiltinType::DateTime:
            return DateTime{reader.readInt64()};
        case BuiltinType::Guid:
            return decodeGuid(reader);
        case BuiltinType::ByteString:
            return ByteString{reader.readString()};
        case BuiltinType::XmlElement:
            return XmlElement{reader.readString()};
        case BuiltinType::NodeId:
            return decodeNodeId(reader);
        case BuiltinType::ExpandedNodeId:
            return decodeExpandedNodeId(reader);
        case BuiltinType::StatusCode:
            return StatusCode{reader.readUInt32()};
        case BuiltinType::QualifiedName:
            return decodeQualifiedName(reader);
        case BuiltinType::LocalizedText:
            return decodeLocalizedText(reader);
        case BuiltinType::ExtensionObject:
            return decodeExtensionObject(reader);
        case BuiltinType::DataValue:
            return std::make_shared<const DataValue>(decodeDataValue(reader));
        case BuiltinType::Variant:
            return std::make_shared<const Variant>(decodeVariant(reader));
        case BuiltinType::DiagnosticInfo:
            return std::make_shared<const DiagnosticInfo>(decodeDiagnosticInfo(reader));
        case BuiltinType::Null:
            break;
    }
    fail("variant of no type");
}

struct ScalarEncoder {
    BinaryWriter& writer;

    void operator()(const std::monostate&) const {}
    void operator()(bool v) const { writer.writeBoolean(v); }
    void operator()(int8_t v) const { writer.writeSByte(v); }
    void operator()(uint8_t v) const { writer.writeByte(v); }
    void operator()(int16_t v) const { writer.writeInt16(v); }
    void operator()(uint16_t v) const { writer.writeUInt16(v); }
    void operator()(int32_t v) const { writer.writeInt32(v); }
    void operator()(uint32_t v) const { writer.writeUInt32(v); }
    void operator()(int64_t v) const { writer.writeInt64(v); }
    void operator()(uint64_t v) const { writer.writeUInt64(v); }
    void operator()(float v) const { writer.writeFloat(v); }
    void operator()(double v) const { writer.writeDouble(v); }
    void operator()(const std::string& v) const { writer.writeString(v); }
    void operator()(const DateTime& v) const { writer.writeInt64(v.ticks); }
    void operator()(const Guid& v) const { encode(writer, v); }
    void operator()(const ByteString& v) const { writer.writeString(v.bytes); }
    void operator()(const XmlElement& v) const { writer.writeString(v.text); }
    void operator()(const NodeId& v) const { encode(writer, v); }
    void operator()(const ExpandedNodeId& v) const { encode(writer, v); }
    void operator()(const StatusCode& v) const { writer.writeUInt32(v.code); }
    void operator()(const QualifiedName& v) const { encode(writer, v); }
    void operator()(const LocalizedText& v) const { encode(writer, v); }
    void operator()(const ExtensionObject& v) const { encode(writer, v); }
    void operator()(const std::shared_ptr<const DataValue>& v) const {
        encode(writer, v ? *v : DataValue{});
    }
    void operator()(const std::shared_ptr<const Variant>& v) const {
        encode(writer, v ? *v : Variant{});
    }
    void operator()(const std::shared_ptr<const DiagnosticInfo>& v) const {
        encode(writer, v ? *v : DiagnosticInfo{});
    }
};

template <typename T>
bool samePointee(const Scalar& a, const Scalar& b) {
    const auto& pa = std::get<std::shared_ptr<const T>>(a);
    const auto& pb = std::get<std::shared_ptr<const T>>(b);
    if (!pa || !pb) return pa == pb;
    return *pa == *pb;
}

bool sameScalar(const Scalar& a, const Scalar& b) {
    if (a.index() != b.index()) return false;
    switch (static_cast<BuiltinType>(a.index())) {
        case BuiltinType::DataValue:
            return samePointee<DataValue>(a, b);
        case BuiltinType::Variant:
            return samePointee<Variant>(a, b);
        case BuiltinType::DiagnosticInfo:
            return samePointee<DiagnosticInfo>(a, b);
        default:
            return a == b;
    }
}

}  // namespace

const char* builtinTypeName(BuiltinType type) {
    static const char* const NAMES[] = {
        "Null",          "Boolean",       "SByte",           "Byte",           "Int16",
        "UInt16",        "Int32",         "UInt32",          "Int64",          "UInt64",
        "Float",         "Double",        "String",          "DateTime",       "Guid",
        "ByteString",    "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode",
        "QualifiedName", "LocalizedText", "ExtensionObject", "DataValue",      "Variant",
        "DiagnosticInfo"};
    const auto index = static_cast<std::size_t>(type);
    return index < std::size(NAMES) ? NAMES[index] : "Unknown";
}

Variant::Variant(Scalar scalar)
    : m_type(static_cast<BuiltinType>(scalar.index())), m_scalar(std::move(scalar)) {}

Variant::Variant(BuiltinType type, std::vector<Scalar> elements, std::vector<int32_t> dimensions)
    : m_type(type),
      m_isArray(type != BuiltinType::Null),
      m_elements(std::move(elements)),
      m_dimensions(std::move(dimensions)) {}

std::optional<double> Variant::toDouble() const {
    if (m_isArray) return std::nullopt;
    return std::visit(
        [](const auto& v) -> std::optional<double> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                return v ? 1.0 : 0.0;
            } else if constexpr (std::is_arithmetic_v<T>) {
                return static_cast<double>(v);
            } else {
                return std::nullopt;
            }
        },
        m_scalar);
}

bool Variant::operator==(const Variant& other) const {
    if (m_type != other.m_type || m_isArray != other.m_isArray ||
        m_dimensions != other.m_dimensions) {
        return false;
    }
    if (!m_isArray) return sameScalar(m_scalar, other.m_scalar);
    if (m_elements.size() != other.m_elements.size()) return false;
    for (std::size_t i = 0; i < m_elements.size(); ++i) {
        if (!sameScalar(m_elements[i], other.m_elements[i])) return false;
    }
    return true;
}

Variant decodeVariant(BinaryReader& reader) {
    Variant value;
    decodeVariant(reader, value);
    return value;
}

void decodeVariant(BinaryReader& reader, Variant& out) {
    const BinaryReader::Nesting nesting(reader);
    const uint8_t mask = reader.readByte();
    const uint8_t typeNumber = mask & TYPE_MASK;
    if (typeNumber > LAST_TYPE) fail("unknown built-in type in a variant");
    const auto type = static_cast<BuiltinType>(typeNumber);
    const bool isArray = (mask & FLAG_ARRAY) != 0;
    const bool hasDimensions = (mask & FLAG_DIMENSIONS) != 0;
    if (type == BuiltinType::Null) {
        if (mask != 0) fail("flags on an empty variant");
        out = Variant();
        return;
    }
    if (!isArray) {
        if (hasDimensions) fail("dimensions on a scalar variant");
        // The common scalars go straight into place; the rest through decodeScalar.
        switch (type) {
            case BuiltinType::Double:
                out.m_scalar.emplace<double>(reader.readDouble());
                break;
            case BuiltinType::Float:
                out.m_scalar.emplace<float>(reader.readFloat());
                break;
            case BuiltinType::Int32:
                out.m_scalar.emplace<int32_t>(reader.readInt32());
                break;
            case BuiltinType::Boolean:
                out.m_scalar.emplace<bool>(reader.readBoolean());
                break;
            default:
                out.m_scalar = decodeScalar(reader, type);
                break;
        }
        out.m_type = type;
        out.m_isArray = false;
        out.m_elements.clear();
        out.m_dimensions.clear();
        return;
    }

    const std::size_t count = reader.readArrayLength(minimumEncodedSize(type));
    std::vector<Scalar> elements;
    elements.reserve(count);
    for (std::size_t i = 0; i < count; ++i) elements.push_back(decodeScalar(reader, type));

    std::vector<int32_t> dimensions;
    if (hasDimensions) {
        const std::size_t rank = reader.readArrayLength(4);
        dimensions.reserve(rank);
        uint64_t product = 1;
        for (std::size_t i = 0; i < rank; ++i) {
            const int32_t dimension = reader.readInt32();
            if (dimension < 0) fail("negative array dimension");
            product *= static_cast<uint64_t>(dimension);
            if (product > count) product = count + 1;  // stays above, cannot overflow
            dimensions.push_back(dimension);
        }
        if (rank == 0 || product != count) fail("array dimensions do not match the length");
    }
    out = Variant(type, std::move(elements), std::move(dimensions));
}

void skipVariant(BinaryReader& reader) {
    const BinaryReader::Nesting nesting(reader);
    const uint8_t mask = reader.readByte();
    const uint8_t typeNumber = mask & TYPE_MASK;
    if (typeNumber > LAST_TYPE) fail("unknown built-in type in a variant");
    const auto type = static_cast<BuiltinType>(typeNumber);
    if (type == BuiltinType::Null) {
        if (mask != 0) fail("flags on an empty variant");
        return;
    }
    const bool isArray = (mask & FLAG_ARRAY) != 0;
    if (!isArray && (mask & FLAG_DIMENSIONS)) fail("dimensions on a scalar variant");
    const std::size_t count = isArray ? reader.skipArrayLength(minimumEncodedSize(type)) : 1;
    switch (type) {
        case BuiltinType::Boolean:
        case BuiltinType::SByte:
        case BuiltinType::Byte:
        case BuiltinType::Int16:
        case BuiltinType::UInt16:
        case BuiltinType::Int32:
        case BuiltinType::UInt32:
        case BuiltinType::Int64:
        case BuiltinType::UInt64:
        case BuiltinType::Float:
        case BuiltinType::Double:
        case BuiltinType::DateTime:
        case BuiltinType::Guid:
        case BuiltinType::StatusCode:
            // Fixed size: the length check above already bounds count by the bytes left.
            reader.skip(count * minimumEncodedSize(type));
            break;
        case BuiltinType::String:
        case BuiltinType::ByteString:
        case BuiltinType::XmlElement:
            for (std::size_t i = 0; i < count; ++i) {
                const int32_t length = reader.readInt32();
                if (length < -1) fail("negative string length");
                if (length > 0) reader.skip(static_cast<std::size_t>(length));
            }
            break;
        default:
            // Structured elements are decoded one at a time and dropped.
            for (std::size_t i = 0; i < count; ++i) decodeScalar(reader, type);
            break;
    }
    if (isArray && (mask & FLAG_DIMENSIONS)) {
        const std::size_t rank = reader.skipArrayLength(4);
        reader.skip(rank * 4);
    }
}

void encode(BinaryWriter& writer, const Variant& value) {
    uint8_t mask = static_cast<uint8_t>(value.type());
    if (value.isArray()) mask |= FLAG_ARRAY;
    if (value.isArray() && !value.dimensions().empty()) mask |= FLAG_DIMENSIONS;
    writer.writeByte(mask);
    if (value.isEmpty()) return;
    const ScalarEncoder encoder{writer};
    if (!value.isArray()) {
        std::visit(encoder, value.scalar());
        return;
    }
    writer.writeArrayLength(value.elements().size());
    for (const auto& element : value.elements()) {
        if (element.index() != static_cast<std::size_t>(value.type())) {
            throw StatusCodeError(status::BadEncodingError, "array element of another type");
        }
        std::visit(encoder, element);
    }
    if (mask & FLAG_DIMENSIONS) {
        writer.writeArrayLength(value.dimensions().size());
        for (const int32_t dimension : value.dimensions()) writer.writeInt32(dimension);
    }
}

}  // namespace opcua
