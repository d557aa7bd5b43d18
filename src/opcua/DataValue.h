#pragma once

#include <cstdint>
#include <optional>

#include "opcua/Types.h"
#include "opcua/Variant.h"

namespace opcua {

// A value with its status and timestamps as a server returns it (OPC UA Part 6, 5.2.2.17). A value
// the server left out is an empty variant; a status left out is Good.
struct DataValue {
    Variant value;
    StatusCode status;
    std::optional<DateTime> sourceTimestamp;
    std::optional<DateTime> serverTimestamp;
    uint16_t sourcePicoseconds = 0;
    uint16_t serverPicoseconds = 0;

    bool operator==(const DataValue&) const = default;
};

DataValue decodeDataValue(BinaryReader& reader);
// Decodes into a default-constructed data value in place (see decodeVariant).
void decodeDataValue(BinaryReader& reader, DataValue& out);
// Steps over an encoded data value without building it (see skipVariant).
void skipDataValue(BinaryReader& reader);
void encode(BinaryWriter& writer, const DataValue& value);

}  // namespace opcua
