#include "opcua/BinaryReader.h"

#include <bit>
#include <cstring>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw StatusCodeError(status::BadDecodingError, what);
}

// Well-formed, but more than this reader may build.
[[noreturn]] void overLimit(const std::string& what) {
    throw StatusCodeError(status::BadEncodingLimitsExceeded, what);
}

}  // namespace

BinaryReader::BinaryReader(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

BinaryReader::BinaryReader(std::string_view bytes)
    : BinaryReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}

BinaryReader::BinaryReader(std::string_view bytes, const Limits& limits) : BinaryReader(bytes) {
    m_limits = limits;
}

void BinaryReader::need(std::size_t n) const {
    if (n > m_size - m_pos) fail("message ends early");
}

uint8_t BinaryReader::readByte() {
    need(1);
    return m_data[m_pos++];
}

namespace {

// A little-endian unsigned integer from the bytes at data.
template <typename T>
T loadLittleEndian(const uint8_t* data) {
    T value;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, data, sizeof value);
    } else {
        value = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | data[i]);
    }
    return value;
}

}  // namespace

uint16_t BinaryReader::readUInt16() {
    need(2);
    const auto value = loadLittleEndian<uint16_t>(m_data + m_pos);
    m_pos += 2;
    return value;
}

uint32_t BinaryReader::readUInt32() {
    need(4);
    const auto value = loadLittleEndian<uint32_t>(m_data + m_pos);
    m_pos += 4;
    return value;
}

uint64_t BinaryReader::readUInt64() {
    need(8);
    const auto value = loadLittleEndian<uint64_t>(m_data + m_pos);
    m_pos += 8;
    return value;
}

float BinaryReader::readFloat() {
    const uint32_t bits = readUInt32();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double BinaryReader::readDouble() {
    const uint64_t bits = readUInt64();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string BinaryReader::readString() {
    const int32_t length = readInt32();
    if (length == -1) return {};
    if (length < 0) fail("negative string length");
    const std::string_view bytes = readBytes(static_cast<std::size_t>(length));
    return std::string(bytes);
}

std::string_view BinaryReader::readBytes(std::size_t n) {
    need(n);
    const std::string_view bytes(reinterpret_cast<const char*>(m_data + m_pos), n);
    m_pos += n;
    return bytes;
}

std::size_t BinaryReader::skipArrayLength(std::size_t minElementSize) {
    const int32_t length = readInt32();
    if (length == -1) return 0;
    if (length < 0) fail("negative array length");
    const auto count = static_cast<std::size_t>(length);
    if (minElementSize > 0 && count > remaining() / minElementSize) {
        fail("array longer than the message");
    }
    return count;
}

std::size_t BinaryReader::readArrayLength(std::size_t minElementSize) {
    const std::size_t count = skipArrayLength(minElementSize);
    if (count > m_limits.maxArrayLength) overLimit("array longer than the limit");
    if (count > m_limits.maxTotalElements - m_elements) overLimit("too many array elements");
    m_elements += count;
    return count;
}

BinaryReader::Nesting::Nesting(BinaryReader& reader) : m_reader(reader) {
    if (m_reader.m_depth >= m_reader.m_limits.maxDepth) fail("nesting too deep");
    ++m_reader.m_depth;
}

void BinaryReader::expectEnd() const {
    if (!atEnd()) fail("unexpected bytes after the message");
}

}  // namespace opcua
