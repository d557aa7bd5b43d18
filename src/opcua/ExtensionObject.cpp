#include "opcua/ExtensionObject.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

ExtensionObject decodeExtensionObject(BinaryReader& reader) {
    ExtensionObject object;
    object.typeId = decodeNodeId(reader);
    const uint8_t encoding = reader.readByte();
    switch (encoding) {
        case 0:
            object.encoding = ExtensionObject::Encoding::None;
            break;
        case 1:
            object.encoding = ExtensionObject::Encoding::ByteString;
            object.body = reader.readString();
            break;
        case 2:
            object.encoding = ExtensionObject::Encoding::Xml;
            object.body = reader.readString();
            break;
        default:
            throw StatusCodeError(status::BadDecodingError, "unknown extension object encoding");
    }
    return object;
}

void encode(BinaryWriter& writer, const ExtensionObject& value) {
    encode(writer, value.typeId);
    writer.writeByte(static_cast<uint8_t>(value.encoding));
    if (value.encoding != ExtensionObject::Encoding::None) writer.writeString(value.body);
}

}  // namespace opcua
