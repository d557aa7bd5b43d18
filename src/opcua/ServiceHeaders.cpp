#include "opcua/ServiceHeaders.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/ExtensionObject.h"

namespace opcua {

void encode(BinaryWriter& writer, const RequestHeader& header) {
    encode(writer, header.authenticationToken);
    writer.writeInt64(header.timestamp.ticks);
    writer.writeUInt32(header.requestHandle);
    writer.writeUInt32(header.returnDiagnostics);
    writer.writeNullString();  // audit entry id
    writer.writeUInt32(header.timeoutHintMs);
    encode(writer, ExtensionObject{});  // additional header
}

ResponseHeader decodeResponseHeader(BinaryReader& reader) {
    ResponseHeader header;
    header.timestamp = DateTime{reader.readInt64()};
    header.requestHandle = reader.readUInt32();
    header.serviceResult = StatusCode{reader.readUInt32()};
    header.serviceDiagnostics = decodeDiagnosticInfo(reader);
    const std::size_t strings = reader.readArrayLength(4);
    header.stringTable.reserve(strings);
    for (std::size_t i = 0; i < strings; ++i) header.stringTable.push_back(reader.readString());
    skipExtensionObject(reader);
    return header;
}

void encode(BinaryWriter& writer, const ResponseHeader& header) {
    writer.writeInt64(header.timestamp.ticks);
    writer.writeUInt32(header.requestHandle);
    writer.writeUInt32(header.serviceResult.code);
    encode(writer, header.serviceDiagnostics);
    writer.writeArrayLength(header.stringTable.size());
    for (const auto& text : header.stringTable) writer.writeString(text);
    encode(writer, ExtensionObject{});
}

void skipExtensionObject(BinaryReader& reader) { decodeExtensionObject(reader); }

}  // namespace opcua
