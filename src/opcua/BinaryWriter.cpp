#include "opcua/BinaryWriter.h"

#include <cstring>
#include <limits>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

// Little-endian bytes of an unsigned integer, appended in one step.
template <typename T>
void appendLittleEndian(std::string& bytes, T value) {
    char buffer[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        buffer[i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
    }
    bytes.append(buffer, sizeof(T));
}

}  // namespace

void BinaryWriter::writeUInt16(uint16_t value) { appendLittleEndian(m_bytes, value); }

void BinaryWriter::writeUInt32(uint32_t value) { appendLittleEndian(m_bytes, value); }

void BinaryWriter::writeUInt64(uint64_t value) { appendLittleEndian(m_bytes, value); }

void BinaryWriter::writeFloat(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeUInt32(bits);
}

void BinaryWriter::writeDouble(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeUInt64(bits);
}

void BinaryWriter::writeString(std::string_view value) {
    writeArrayLength(value.size());
    writeBytes(value);
}

void BinaryWriter::writeArrayLength(std::size_t length) {
    if (length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw StatusCodeError(status::BadEncodingLimitsExceeded, "array or string too long");
    }
    writeInt32(static_cast<int32_t>(length));
}

void BinaryWriter::patchBytes(std::size_t position, std::string_view bytes) {
    if (position > m_bytes.size() || bytes.size() > m_bytes.size() - position) {
        throw StatusCodeError(status::BadInternalError, "patch beyond the written bytes");
    }
    m_bytes.replace(position, bytes.size(), bytes);
}

void BinaryWriter::patchUInt32(std::size_t position, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        m_bytes[position + i] = static_cast<char>(static_cast<uint8_t>(value >> (8 * i)));
    }
}

}  // namespace opcua
