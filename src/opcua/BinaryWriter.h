#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace opcua {

// Appends UA Binary (OPC UA Part 6, 5.2) to a byte string.
class BinaryWriter {
  public:
    void writeByte(uint8_t value) { m_bytes.push_back(static_cast<char>(value)); }
    void writeBoolean(bool value) { writeByte(value ? 1 : 0); }
    void writeSByte(int8_t value) { writeByte(static_cast<uint8_t>(value)); }
    void writeUInt16(uint16_t value);
    void writeInt16(int16_t value) { writeUInt16(static_cast<uint16_t>(value)); }
    void writeUInt32(uint32_t value);
    void writeInt32(int32_t value) { writeUInt32(static_cast<uint32_t>(value)); }
    void writeUInt64(uint64_t value);
    void writeInt64(int64_t value) { writeUInt64(static_cast<uint64_t>(value)); }
    void writeFloat(float value);
    void writeDouble(double value);

    // A String or ByteString with its Int32 length.
    void writeString(std::string_view value);
    // The null String or ByteString (length -1).
    void writeNullString() { writeInt32(-1); }
    void writeBytes(std::string_view bytes) { m_bytes.append(bytes); }
    // An array length (-1 never: empty arrays are written as 0).
    void writeArrayLength(std::size_t length);

    // Overwrites 4 bytes at an earlier position, e.g. a message size known only at the end.
    void patchUInt32(std::size_t position, uint32_t value);
    // Overwrites bytes.size() bytes at an earlier position.
    void patchBytes(std::size_t position, std::string_view bytes);
    void reserve(std::size_t bytes) { m_bytes.reserve(bytes); }

    std::size_t size() const { return m_bytes.size(); }
    const std::string& bytes() const { return m_bytes; }
    std::string take() { return std::move(m_bytes); }

  private:
    std::string m_bytes;
};

}  // namespace opcua
