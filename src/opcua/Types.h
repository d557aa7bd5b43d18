#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace opcua {

class BinaryReader;
class BinaryWriter;

// The simple built-in types of OPC UA (OPC UA Part 6, 5.1.2) that are more than a plain number.

// 100-nanosecond intervals since 1601-01-01 00:00 UTC, as on the wire.
struct DateTime {
    int64_t ticks = 0;

    static DateTime fromUnixMillis(int64_t millis);
    static DateTime now();
    int64_t toUnixMillis() const;
    bool operator==(const DateTime&) const = default;
};

struct Guid {
    uint32_t data1 = 0;
    uint16_t data2 = 0;
    uint16_t data3 = 0;
    std::array<uint8_t, 8> data4{};

    // "72962B91-FA75-4AE6-8D28-B404DC7DAF63"
    std::string toString() const;
    bool operator==(const Guid&) const = default;
};

struct ByteString {
    std::string bytes;
    bool operator==(const ByteString&) const = default;
};

struct XmlElement {
    std::string text;
    bool operator==(const XmlElement&) const = default;
};

struct StatusCode {
    uint32_t code = 0;
    bool isGood() const { return (code & 0xC0000000u) == 0; }
    bool isBad() const { return (code & 0x80000000u) != 0; }
    bool operator==(const StatusCode&) const = default;
};

struct QualifiedName {
    uint16_t namespaceIndex = 0;
    std::string name;
    bool operator==(const QualifiedName&) const = default;
};

struct LocalizedText {
    std::string locale;
    std::string text;
    bool operator==(const LocalizedText&) const = default;
};

Guid decodeGuid(BinaryReader& reader);
QualifiedName decodeQualifiedName(BinaryReader& reader);
LocalizedText decodeLocalizedText(BinaryReader& reader);

void encode(BinaryWriter& writer, const Guid& value);
void encode(BinaryWriter& writer, const QualifiedName& value);
void encode(BinaryWriter& writer, const LocalizedText& value);

}  // namespace opcua
