#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace opcua {

// Bounds-checked reader of UA Binary (OPC UA Part 6, 5.2): little-endian integers, IEEE floats,
// length-prefixed strings and arrays. Every read checks the remaining bytes first and throws a
// StatusCodeError with BadDecodingError when the input is short or a length is out of range, so
// nothing is allocated for a length the input cannot back.
class BinaryReader {
  public:
    // Limits on what one decode may build, whatever the message claims.
    struct Limits {
        std::size_t maxArrayLength = 100000;     // elements of one array
        std::size_t maxTotalElements = 1000000;  // array elements of the whole decode
        int maxDepth = 16;                       // nesting of variants, data values, diagnostics
    };

    BinaryReader(const uint8_t* data, std::size_t size);
    explicit BinaryReader(std::string_view bytes);
    BinaryReader(std::string_view bytes, const Limits& limits);
    // The reader only points at the bytes: a temporary would be gone before the first read.
    BinaryReader(std::string&&) = delete;
    BinaryReader(std::string&&, const Limits&) = delete;

    std::size_t remaining() const { return m_size - m_pos; }
    std::size_t position() const { return m_pos; }
    bool atEnd() const { return m_pos == m_size; }

    // The fixed-size reads are inline: a Read response is mostly these, once per value.
    uint8_t readByte() {
        need(1);
        return m_data[m_pos++];
    }
    bool readBoolean() { return readByte() != 0; }
    int8_t readSByte() { return static_cast<int8_t>(readByte()); }
    uint16_t readUInt16() { return readLittleEndian<uint16_t>(); }
    int16_t readInt16() { return static_cast<int16_t>(readUInt16()); }
    uint32_t readUInt32() { return readLittleEndian<uint32_t>(); }
    int32_t readInt32() { return static_cast<int32_t>(readUInt32()); }
    uint64_t readUInt64() { return readLittleEndian<uint64_t>(); }
    int64_t readInt64() { return static_cast<int64_t>(readUInt64()); }
    float readFloat() { return std::bit_cast<float>(readUInt32()); }
    double readDouble() { return std::bit_cast<double>(readUInt64()); }

    // A String or ByteString: Int32 length, -1 for null (returned as empty), then the bytes.
    std::string readString();
    // Exactly n raw bytes.
    std::string_view readBytes(std::size_t n);
    void skip(std::size_t n) { readBytes(n); }

    // The Int32 length of an array whose elements take at least minElementSize bytes each.
    // A null array (-1) gives 0. Checks the length against the remaining bytes and the limits.
    // Throws BadEncodingLimitsExceeded for a well-formed array beyond the limits.
    std::size_t readArrayLength(std::size_t minElementSize);
    // The same for an array that is only skipped: checked against the remaining bytes only.
    std::size_t skipArrayLength(std::size_t minElementSize);

    // Where the reader stands, to go back there after a failed decode.
    struct Mark {
        std::size_t position;
        std::size_t elements;
    };
    Mark mark() const { return {m_pos, m_elements}; }
    void restore(const Mark& mark) {
        m_pos = mark.position;
        m_elements = mark.elements;
    }

    // Counts one level of nesting for as long as it lives; throws past Limits::maxDepth.
    class Nesting {
      public:
        explicit Nesting(BinaryReader& reader);
        ~Nesting() { --m_reader.m_depth; }
        Nesting(const Nesting&) = delete;
        Nesting& operator=(const Nesting&) = delete;

      private:
        BinaryReader& m_reader;
    };

    // Throws unless every byte was read.
    void expectEnd() const;

  private:
    void need(std::size_t n) const {
        if (n > m_size - m_pos) failShort();
    }
    [[noreturn]] static void failShort();
    template <typename T>
    T readLittleEndian() {
        need(sizeof(T));
        T value;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(&value, m_data + m_pos, sizeof value);
        } else {
            value = 0;
            for (std::size_t i = sizeof(T); i-- > 0;) {
                value = static_cast<T>((value << 8) | m_data[m_pos + i]);
            }
        }
        m_pos += sizeof(T);
        return value;
    }

    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    Limits m_limits;
    std::size_t m_elements = 0;
    int m_depth = 0;
};

}  // namespace opcua
