#pragma once

#include <cstdint>
#include <string>

#include "opcua/NodeId.h"

namespace opcua {

// A structure the client does not interpret: its encoding's type id and the encoded body, kept as
// received (OPC UA Part 6, 5.2.2.15). Requests use it to carry identity tokens.
struct ExtensionObject {
    enum class Encoding : uint8_t { None = 0, ByteString = 1, Xml = 2 };

    NodeId typeId;
    Encoding encoding = Encoding::None;
    std::string body;

    bool operator==(const ExtensionObject&) const = default;
};

ExtensionObject decodeExtensionObject(BinaryReader& reader);
void encode(BinaryWriter& writer, const ExtensionObject& value);

}  // namespace opcua
