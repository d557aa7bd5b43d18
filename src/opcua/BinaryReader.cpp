#include "opcua/BinaryReader.h"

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

void BinaryReader::failShort() { fail("message ends early"); }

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
