#include "opcua/DiagnosticInfo.h"

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"
#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr uint8_t HAS_SYMBOLIC_ID = 0x01;
constexpr uint8_t HAS_NAMESPACE_URI = 0x02;
constexpr uint8_t HAS_LOCALIZED_TEXT = 0x04;
constexpr uint8_t HAS_LOCALE = 0x08;
constexpr uint8_t HAS_ADDITIONAL_INFO = 0x10;
constexpr uint8_t HAS_INNER_STATUS_CODE = 0x20;
constexpr uint8_t HAS_INNER_DIAGNOSTIC_INFO = 0x40;

}  // namespace

bool DiagnosticInfo::operator==(const DiagnosticInfo& other) const {
    if (symbolicId != other.symbolicId || namespaceUri != other.namespaceUri ||
        locale != other.locale || localizedText != other.localizedText ||
        additionalInfo != other.additionalInfo || innerStatusCode != other.innerStatusCode) {
        return false;
    }
    if (!innerDiagnosticInfo || !other.innerDiagnosticInfo) {
        return innerDiagnosticInfo == other.innerDiagnosticInfo;
    }
    return *innerDiagnosticInfo == *other.innerDiagnosticInfo;
}

DiagnosticInfo decodeDiagnosticInfo(BinaryReader& reader) {
    const BinaryReader::Nesting nesting(reader);
    const uint8_t mask = reader.readByte();
    if (mask & 0x80) throw StatusCodeError(status::BadDecodingError, "unknown diagnostic fields");
    // The field order on the wire differs from the order of the mask bits.
    DiagnosticInfo info;
    if (mask & HAS_SYMBOLIC_ID) info.symbolicId = reader.readInt32();
    if (mask & HAS_NAMESPACE_URI) info.namespaceUri = reader.readInt32();
    if (mask & HAS_LOCALE) info.locale = reader.readInt32();
    if (mask & HAS_LOCALIZED_TEXT) info.localizedText = reader.readInt32();
    if (mask & HAS_ADDITIONAL_INFO) info.additionalInfo = reader.readString();
    if (mask & HAS_INNER_STATUS_CODE) info.innerStatusCode = StatusCode{reader.readUInt32()};
    if (mask & HAS_INNER_DIAGNOSTIC_INFO) {
        info.innerDiagnosticInfo =
            std::make_shared<const DiagnosticInfo>(decodeDiagnosticInfo(reader));
    }
    return info;
}

void encode(BinaryWriter& writer, const DiagnosticInfo& value) {
    uint8_t mask = 0;
    if (value.symbolicId) mask |= HAS_SYMBOLIC_ID;
    if (value.namespaceUri) mask |= HAS_NAMESPACE_URI;
    if (value.localizedText) mask |= HAS_LOCALIZED_TEXT;
    if (value.locale) mask |= HAS_LOCALE;
    if (value.additionalInfo) mask |= HAS_ADDITIONAL_INFO;
    if (value.innerStatusCode) mask |= HAS_INNER_STATUS_CODE;
    if (value.innerDiagnosticInfo) mask |= HAS_INNER_DIAGNOSTIC_INFO;
    writer.writeByte(mask);
    if (value.symbolicId) writer.writeInt32(*value.symbolicId);
    if (value.namespaceUri) writer.writeInt32(*value.namespaceUri);
    if (value.locale) writer.writeInt32(*value.locale);
    if (value.localizedText) writer.writeInt32(*value.localizedText);
    if (value.additionalInfo) writer.writeString(*value.additionalInfo);
    if (value.innerStatusCode) writer.writeUInt32(value.innerStatusCode->code);
    if (value.innerDiagnosticInfo) encode(writer, *value.innerDiagnosticInfo);
}

}  // namespace opcua
