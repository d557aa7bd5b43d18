/*
 * Turns a stored packet into one record and reads records of both on-disk forms back. encode
 * always writes the current form: content2 lays out the content, and the header carries the
 * content's length and CRC-32, followed by a CRC-32 over the header's first 24 bytes. parseHeader
 * judges a header alone, so a scan can step from record to record by length; decode then checks
 * the content against that header and parses it through ContentReader. Integers are copied with
 * memcpy in the machine's byte order.
 */
#include "output/StoreRecord.h"

#include <boost/crc.hpp>
#include <cstring>

namespace {

constexpr char MAGIC_1[4] = {'V', 'S', 'R', '1'};
constexpr char MAGIC_2[4] = {'V', 'S', 'R', '2'};
constexpr size_t HEADER_1_BYTES = 24;
constexpr size_t HEADER_2_BYTES = 28;

// memcpy lets values sit at any offset in a byte buffer without alignment or aliasing problems.
template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

template <typename T>
T get(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

// Reads from a content, never past its end.
class ContentReader {
  public:
    explicit ContentReader(const std::string& content) : m_content(content) {}

    template <typename T>
    bool read(T& value) {
        // The check compares the remaining bytes with the size needed. It cannot wrap, because
        // m_at never passes the content's size.
        if (m_content.size() - m_at < sizeof(T)) return false;
        value = get<T>(m_content.data() + m_at);
        m_at += sizeof(T);
        return true;
    }
    // A text is a 32-bit length followed by that many bytes.
    bool readText(std::string& text) {
        uint32_t length = 0;
        if (!read(length) || m_content.size() - m_at < length) return false;
        text.assign(m_content, m_at, length);
        m_at += length;
        return true;
    }
    bool atEnd() const { return m_at == m_content.size(); }

  private:
    const std::string& m_content;
    size_t m_at = 0;
};

bool readMessages(ContentReader& reader, StoredPacket& packet) {
    uint32_t count = 0;
    if (!reader.read(count)) return false;
    packet.messages.clear();
    // No reservation from the count: a damaged count must not allocate; every message takes
    // at least eight bytes of the content, which bounds the loop.
    for (uint32_t i = 0; i < count; ++i) {
        std::string topic;
        std::string payload;
        if (!reader.readText(topic) || !reader.readText(payload)) return false;
        packet.messages.emplace_back(std::move(topic), std::move(payload));
    }
    // Bytes left after the last message make the content invalid, so a record decodes only when
    // its content is used up exactly.
    return reader.atEnd();
}

std::string content2(const StoredPacket& packet) {
    std::string content;
    content.reserve(StoreRecord::encodedBytes(packet) - HEADER_2_BYTES);
    put<uint32_t>(content, packet.samples);
    put<int64_t>(content, packet.firstTimestamp);
    put<uint32_t>(content, static_cast<uint32_t>(packet.description.size()));
    content += packet.description;
    put<uint32_t>(content, static_cast<uint32_t>(packet.messages.size()));
    for (const auto& [topic, message] : packet.messages) {
        put<uint32_t>(content, static_cast<uint32_t>(topic.size()));
        content += topic;
        put<uint32_t>(content, static_cast<uint32_t>(message.size()));
        content += message;
    }
    return content;
}

}  // namespace

uint64_t StoredPacket::bytes() const { return StoreRecord::encodedBytes(*this); }

uint32_t StoreRecord::checksum(const char* data, size_t length) {
    boost::crc_32_type crc;
    crc.process_bytes(data, length);
    return crc.checksum();
}

uint64_t StoreRecord::encodedBytes(const StoredPacket& packet) {
    // The total is the header, then samples (4), first timestamp (8), description length (4), the
    // description and message count (4), plus two lengths (8) and the two texts for each message.
    // A description "ab" with one message of topic "t" and payload "xyz" gives 28+4+8+4+2+4 = 50,
    // plus 8+1+3, so 62 bytes.
    uint64_t total = HEADER_2_BYTES + 4 + 8 + 4 + packet.description.size() + 4;
    for (const auto& [topic, message] : packet.messages) total += 8 + topic.size() + message.size();
    return total;
}

std::string StoreRecord::encode(const StoredPacket& packet) {
    const std::string content = content2(packet);
    std::string record;
    record.reserve(HEADER_2_BYTES + content.size());
    record.append(MAGIC_2, 4);
    put<uint32_t>(record, static_cast<uint32_t>(content.size()));
    put<uint32_t>(record, packet.samples);
    put<int64_t>(record, packet.firstTimestamp);
    put<uint32_t>(record, checksum(content.data(), content.size()));
    // This checksum is computed over the 24 bytes appended so far, before the content, so it
    // covers the magic, length, samples, timestamp and content checksum.
    put<uint32_t>(record, checksum(record.data(), record.size()));
    record += content;
    return record;
}

bool StoreRecord::startsLikeHeader(const char* bytes, size_t available) {
    return available >= 4 &&
           (std::memcmp(bytes, MAGIC_2, 4) == 0 || std::memcmp(bytes, MAGIC_1, 4) == 0);
}

bool StoreRecord::parseHeader(const char* bytes, size_t available, Header& header) {
    // The current form is tried first. The earlier form has no header checksum, so for it only the
    // magic and the length limit reject damaged bytes.
    if (available >= HEADER_2_BYTES && std::memcmp(bytes, MAGIC_2, 4) == 0) {
        if (get<uint32_t>(bytes + 24) != checksum(bytes, 24)) return false;
        header.version = 2;
        header.length = get<uint32_t>(bytes + 4);
        header.samples = get<uint32_t>(bytes + 8);
        header.firstTimestamp = get<int64_t>(bytes + 12);
        header.checksum = get<uint32_t>(bytes + 20);
    } else if (available >= HEADER_1_BYTES && std::memcmp(bytes, MAGIC_1, 4) == 0) {
        header.version = 1;
        header.length = get<uint32_t>(bytes + 4);
        header.samples = get<uint32_t>(bytes + 8);
        header.checksum = get<uint32_t>(bytes + 12);
        header.firstTimestamp = get<int64_t>(bytes + 16);
    } else {
        return false;
    }
    return header.length <= MAX_CONTENT_BYTES;
}

bool StoreRecord::decode(const Header& header, const std::string& content, StoredPacket& packet) {
    if (content.size() != header.length ||
        checksum(content.data(), content.size()) != header.checksum) {
        return false;
    }
    ContentReader reader(content);
    packet.samples = header.samples;
    packet.firstTimestamp = header.firstTimestamp;
    packet.description.clear();
    // Current-form content repeats samples and first timestamp, and both must equal the header's,
    // which the packet has already taken. Earlier-form content goes straight to the messages and
    // leaves the description empty.
    if (header.version == 2) {
        uint32_t samples = 0;
        int64_t firstTimestamp = 0;
        if (!reader.read(samples) || !reader.read(firstTimestamp) ||
            !reader.readText(packet.description) || samples != header.samples ||
            firstTimestamp != header.firstTimestamp) {
            return false;
        }
    }
    return readMessages(reader, packet);
}

// This reads the current layout without any checksum, so samples can be counted from a content
// whose header is lost. The messages are still parsed, so that trailing or short bytes give false.
bool StoreRecord::samplesOfContent(const std::string& content, uint32_t& samples) {
    ContentReader reader(content);
    StoredPacket packet;
    int64_t firstTimestamp = 0;
    if (!reader.read(samples) || !reader.read(firstTimestamp) ||
        !reader.readText(packet.description)) {
        return false;
    }
    return readMessages(reader, packet);
}
