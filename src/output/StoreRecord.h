#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One packet's messages as they go to the broker, in publishing order, with the description
// message it was built under.
struct StoredPacket {
    uint32_t samples = 0;
    int64_t firstTimestamp = 0;  // microseconds since the epoch
    // The retained data-description message published before the packet; empty for packets
    // written by an earlier version, which did not keep it.
    std::string description;
    std::vector<std::pair<std::string, std::string>> messages;  // topic, payload

    uint64_t bytes() const;
};

// The on-disk form of one stored packet: a fixed header and the packet's content.
//
// Current form (header of 28 bytes, little-endian as the machine writes it):
//   "VSR2", content length, samples, first timestamp (8 bytes), content checksum, header
//   checksum (over the 24 bytes before it); the content repeats samples and first timestamp
//   and holds the description and the messages.
// Earlier form, still read (header of 24 bytes):
//   "VSR1", content length, samples, content checksum, first timestamp; the content holds the
//   messages only.
// Pure: touches no file, so the decoding can be fuzzed.
class StoreRecord {
  public:
    static constexpr size_t MAX_HEADER_BYTES = 28;
    // No record is larger; a header that claims more is damaged.
    static constexpr uint32_t MAX_CONTENT_BYTES = 1u << 30;

    struct Header {
        int version = 0;  // 1 or 2
        uint32_t length = 0;
        uint32_t samples = 0;
        uint32_t checksum = 0;
        int64_t firstTimestamp = 0;
        uint64_t headerBytes() const { return version == 1 ? 24 : 28; }
        uint64_t recordBytes() const { return headerBytes() + length; }
    };

    // The whole record in the current form.
    static std::string encode(const StoredPacket& packet);
    // Bytes a packet takes on disk, without encoding it.
    static uint64_t encodedBytes(const StoredPacket& packet);

    // Reads a header from the start of `bytes`. False when there are too few bytes, the magic
    // is not one of the two forms, the header checksum (current form) fails or the length is
    // beyond any record.
    static bool parseHeader(const char* bytes, size_t available, Header& header);
    // Whether `bytes` could begin a header (the magic of either form): where a scan stops to
    // look closer.
    static bool startsLikeHeader(const char* bytes, size_t available);
    // Checks the content against the header and decodes it. False on a checksum that fails or
    // a content that does not decode exactly.
    static bool decode(const Header& header, const std::string& content, StoredPacket& packet);
    // The sample count a current-form content holds, read without its checksum (for counting
    // what a damaged header lost). False when the content does not decode exactly.
    static bool samplesOfContent(const std::string& content, uint32_t& samples);

    static uint32_t checksum(const char* data, size_t length);
};
