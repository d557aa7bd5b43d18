#include "opcua/Types.h"

#include <chrono>
#include <cstdio>

#include "opcua/BinaryReader.h"
#include "opcua/BinaryWriter.h"

namespace opcua {

namespace {

constexpr int64_t TICKS_PER_MILLISECOND = 10000;
// From 1601-01-01 to 1970-01-01 in 100 ns ticks.
constexpr int64_t UNIX_EPOCH_TICKS = 116444736000000000LL;

constexpr uint8_t LOCALE_PRESENT = 0x01;
constexpr uint8_t TEXT_PRESENT = 0x02;

}  // namespace

DateTime DateTime::fromUnixMillis(int64_t millis) {
    return DateTime{millis * TICKS_PER_MILLISECOND + UNIX_EPOCH_TICKS};
}

DateTime DateTime::now() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count();
    return DateTime{static_cast<int64_t>(micros) * 10 + UNIX_EPOCH_TICKS};
}

int64_t DateTime::toUnixMillis() const {
    return ticks / TICKS_PER_MILLISECOND - UNIX_EPOCH_TICKS / TICKS_PER_MILLISECOND;
}

std::string Guid::toString() const {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", data1,
                  data2, data3, data4[0], data4[1], data4[2], data4[3], data4[4], data4[5],
                  data4[6], data4[7]);
    return text;
}

Guid decodeGuid(BinaryReader& reader) {
    Guid guid;
    guid.data1 = reader.readUInt32();
    guid.data2 = reader.readUInt16();
    guid.data3 = reader.readUInt16();
    for (auto& byte : guid.data4) byte = reader.readByte();
    return guid;
}

QualifiedName decodeQualifiedName(BinaryReader& reader) {
    QualifiedName name;
    name.namespaceIndex = reader.readUInt16();
    name.name = reader.readString();
    return name;
}

LocalizedText decodeLocalizedText(BinaryReader& reader) {
    LocalizedText text;
    const uint8_t mask = reader.readByte();
    if (mask & LOCALE_PRESENT) text.locale = reader.readString();
    if (mask & TEXT_PRESENT) text.text = reader.readString();
    return text;
}

void encode(BinaryWriter& writer, const Guid& value) {
    writer.writeUInt32(value.data1);
    writer.writeUInt16(value.data2);
    writer.writeUInt16(value.data3);
    for (const uint8_t byte : value.data4) writer.writeByte(byte);
}

void encode(BinaryWriter& writer, const QualifiedName& value) {
    writer.writeUInt16(value.namespaceIndex);
    writer.writeString(value.name);
}

void encode(BinaryWriter& writer, const LocalizedText& value) {
    uint8_t mask = 0;
    if (!value.locale.empty()) mask |= LOCALE_PRESENT;
    if (!value.text.empty()) mask |= TEXT_PRESENT;
    writer.writeByte(mask);
    if (mask & LOCALE_PRESENT) writer.writeString(value.locale);
    if (mask & TEXT_PRESENT) writer.writeString(value.text);
}

}  // namespace opcua
