#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "opcua/ExtensionObject.h"
#include "opcua/NodeId.h"
#include "opcua/Types.h"

namespace opcua {

class Variant;
struct DataValue;
struct DiagnosticInfo;

// The built-in types of OPC UA Part 6, 5.1.2, numbered as on the wire.
enum class BuiltinType : uint8_t {
    Null = 0,
    Boolean = 1,
    SByte = 2,
    Byte = 3,
    Int16 = 4,
    UInt16 = 5,
    Int32 = 6,
    UInt32 = 7,
    Int64 = 8,
    UInt64 = 9,
    Float = 10,
    Double = 11,
    String = 12,
    DateTime = 13,
    Guid = 14,
    ByteString = 15,
    XmlElement = 16,
    NodeId = 17,
    ExpandedNodeId = 18,
    StatusCode = 19,
    QualifiedName = 20,
    LocalizedText = 21,
    ExtensionObject = 22,
    DataValue = 23,
    Variant = 24,
    DiagnosticInfo = 25,
};

const char* builtinTypeName(BuiltinType type);

// One value of any built-in type. The alternative's index is the built-in type's number.
using Scalar =
    std::variant<std::monostate, bool, int8_t, uint8_t, int16_t, uint16_t, int32_t, uint32_t,
                 int64_t, uint64_t, float, double, std::string, DateTime, Guid, ByteString,
                 XmlElement, NodeId, ExpandedNodeId, StatusCode, QualifiedName, LocalizedText,
                 ExtensionObject, std::shared_ptr<const DataValue>, std::shared_ptr<const Variant>,
                 std::shared_ptr<const DiagnosticInfo>>;

// A value of a variable: empty, a scalar, or an array (a matrix when it has dimensions) of one
// built-in type (OPC UA Part 6, 5.2.2.16).
class Variant {
  public:
    Variant() = default;
    explicit Variant(Scalar scalar);
    // An array of elements of one type; dimensions (empty for a one-dimensional array) must
    // multiply to the element count.
    Variant(BuiltinType type, std::vector<Scalar> elements, std::vector<int32_t> dimensions = {});

    BuiltinType type() const { return m_type; }
    bool isEmpty() const { return m_type == BuiltinType::Null; }
    bool isArray() const { return m_isArray; }
    bool isScalar() const { return !isEmpty() && !m_isArray; }

    const Scalar& scalar() const { return m_scalar; }
    const std::vector<Scalar>& elements() const { return m_elements; }
    const std::vector<int32_t>& dimensions() const { return m_dimensions; }

    // The scalar of type T, or nullptr for another type or an array.
    template <typename T>
    const T* get() const {
        return m_isArray ? nullptr : std::get_if<T>(&m_scalar);
    }

    // A scalar Boolean, integer, Float or Double as a double; nothing for anything else.
    std::optional<double> toDouble() const;

    bool operator==(const Variant& other) const;

  private:
    friend void decodeVariant(BinaryReader& reader, Variant& out);

    BuiltinType m_type = BuiltinType::Null;
    bool m_isArray = false;
    Scalar m_scalar;
    std::vector<Scalar> m_elements;
    std::vector<int32_t> m_dimensions;
};

Variant decodeVariant(BinaryReader& reader);
// Decodes into an empty variant in place: a scalar number is stored without building and moving
// a temporary, which a Read response of thousands of values does for each of them.
void decodeVariant(BinaryReader& reader, Variant& out);
// Steps over an encoded variant without building it, so the reader's array limits do not
// apply; only the message's own bounds do.
void skipVariant(BinaryReader& reader);
void encode(BinaryWriter& writer, const Variant& value);

}  // namespace opcua
