/*
 * Serializes a StoredPacket in the older "VSR1" record layout, which has no description field. The
 * layout is the magic, then three 32-bit fields (content length, samples, content checksum), then
 * the 8-byte first timestamp, then the content. The content holds a message count followed by
 * length-prefixed topics and payloads. All integers are written in host byte order.
 */
#include "support/EarlierStoreRecord.h"

#include <cstdint>

namespace testsupport {

std::string earlierFormRecord(const StoredPacket& packet) {
    std::string content;
    const auto put32 = [&content](uint32_t v) {
        content.append(reinterpret_cast<const char*>(&v), 4);
    };
    put32(static_cast<uint32_t>(packet.messages.size()));
    for (const auto& [topic, payload] : packet.messages) {
        put32(static_cast<uint32_t>(topic.size()));
        content += topic;
        put32(static_cast<uint32_t>(payload.size()));
        content += payload;
    }
    std::string record = "VSR1";
    const uint32_t fields[3] = {static_cast<uint32_t>(content.size()), packet.samples,
                                StoreRecord::checksum(content.data(), content.size())};
    record.append(reinterpret_cast<const char*>(fields), 12);
    record.append(reinterpret_cast<const char*>(&packet.firstTimestamp), 8);
    return record + content;
}

}  // namespace testsupport
