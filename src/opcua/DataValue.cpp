#include "opcua/DataValue.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr uint8_t HAS_VALUE = 0x01;
constexpr uint8_t HAS_STATUS = 0x02;
constexpr uint8_t HAS_SOURCE_TIMESTAMP = 0x04;
constexpr uint8_t HAS_SERVER_TIMESTAMP = 0x08;
constexpr uint8_t HAS_SOURCE_PICOSECONDS = 0x10;
constexpr uint8_t HAS_SERVER_PICOSECONDS = 0x20;

}  // namespace

DataValue decodeDataValue(BinaryReader& reader) {
    DataValue value;
    decodeDataValue(reader, value);
    return value;
}

void decodeDataValue(BinaryReader& reader, DataValue& value) {
    const BinaryReader::Nesting nesting(reader);
    const uint8_t mask = reader.readByte();
    if (mask & 0xC0) throw StatusCodeError(status::BadDecodingError, "unknown data value fields");
    if (mask & HAS_VALUE) decodeVariant(reader, value.value);
    if (mask & HAS_STATUS) value.status = StatusCode{reader.readUInt32()};
    if (mask & HAS_SOURCE_TIMESTAMP) value.sourceTimestamp = DateTime{reader.readInt64()};
    if (mask & HAS_SOURCE_PICOSECONDS) value.sourcePicoseconds = reader.readUInt16();
    if (mask & HAS_SERVER_TIMESTAMP) value.serverTimestamp = DateTime{reader.readInt64()};
    if (mask & HAS_SERVER_PICOSECONDS) value.serverPicoseconds = reader.readUInt16();
}

void skipDataValue(BinaryReader& reader) {
    const BinaryReader::Nesting nesting(reader);
    const uint8_t mask = reader.readByte();
    if (mask & 0xC0) throw StatusCodeError(status::BadDecodingError, "unknown data value fields");
    if (mask & HAS_VALUE) skipVariant(reader);
    if (mask & HAS_STATUS) reader.skip(4);
    if (mask & HAS_SOURCE_TIMESTAMP) reader.skip(8);
    if (mask & HAS_SOURCE_PICOSECONDS) reader.skip(2);
    if (mask & HAS_SERVER_TIMESTAMP) reader.skip(8);
    if (mask & HAS_SERVER_PICOSECONDS) reader.skip(2);
}

void encode(BinaryWriter& writer, const DataValue& value) {
    uint8_t mask = 0;
    if (!value.value.isEmpty()) mask |= HAS_VALUE;
    if (value.status.code != 0) mask |= HAS_STATUS;
    if (value.sourceTimestamp) mask |= HAS_SOURCE_TIMESTAMP;
    if (value.serverTimestamp) mask |= HAS_SERVER_TIMESTAMP;
    if (value.sourcePicoseconds != 0) mask |= HAS_SOURCE_PICOSECONDS;
    if (value.serverPicoseconds != 0) mask |= HAS_SERVER_PICOSECONDS;
    writer.writeByte(mask);
    if (mask & HAS_VALUE) encode(writer, value.value);
    if (mask & HAS_STATUS) writer.writeUInt32(value.status.code);
    if (mask & HAS_SOURCE_TIMESTAMP) writer.writeInt64(value.sourceTimestamp->ticks);
    if (mask & HAS_SOURCE_PICOSECONDS) writer.writeUInt16(value.sourcePicoseconds);
    if (mask & HAS_SERVER_TIMESTAMP) writer.writeInt64(value.serverTimestamp->ticks);
    if (mask & HAS_SERVER_PICOSECONDS) writer.writeUInt16(value.serverPicoseconds);
}

}  // namespace opcua
