#include "output/SegmentScan.h"

#include <algorithm>
#include <string>

#include "output/StoreRecord.h"

namespace {

constexpr size_t SEARCH_CHUNK = 64 * 1024;

bool readHeaderAt(const SegmentScan::ReadAt& read, uint64_t fileSize, uint64_t offset,
                  StoreRecord::Header& header) {
    char bytes[StoreRecord::MAX_HEADER_BYTES];
    const size_t available =
        static_cast<size_t>(std::min<uint64_t>(StoreRecord::MAX_HEADER_BYTES, fileSize - offset));
    return read(offset, bytes, available) && StoreRecord::parseHeader(bytes, available, header);
}

// A header that reads and a content within the file whose checksum holds.
bool wholeRecordAt(const SegmentScan::ReadAt& read, uint64_t fileSize, uint64_t offset) {
    StoreRecord::Header header;
    if (!readHeaderAt(read, fileSize, offset, header) || header.recordBytes() > fileSize - offset) {
        return false;
    }
    std::string content(header.length, '\0');
    return read(offset + header.headerBytes(), content.data(), content.size()) &&
           StoreRecord::checksum(content.data(), content.size()) == header.checksum;
}

// What the records in [begin, end) held, when it can still be told: a header that reads and
// spans exactly the damaged part (its content failed), or a current-form content behind a
// damaged header that still decodes.
void countDamaged(const SegmentScan::ReadAt& read, uint64_t fileSize, SegmentScan::Damage& damage) {
    StoreRecord::Header header;
    if (readHeaderAt(read, fileSize, damage.offset, header) &&
        (header.recordBytes() == damage.bytes || damage.atEnd)) {
        damage.samples = header.samples;
        damage.samplesKnown = true;
        return;
    }
    constexpr uint64_t HEADER_2_BYTES = 28;
    if (damage.bytes <= HEADER_2_BYTES || damage.bytes - HEADER_2_BYTES > fileSize) return;
    std::string content(static_cast<size_t>(damage.bytes - HEADER_2_BYTES), '\0');
    uint32_t samples = 0;
    if (read(damage.offset + HEADER_2_BYTES, content.data(), content.size()) &&
        StoreRecord::samplesOfContent(content, samples)) {
        damage.samples = samples;
        damage.samplesKnown = true;
    }
}

}  // namespace

uint64_t SegmentScan::nextRecord(const ReadAt& read, uint64_t fileSize, uint64_t from) {
    std::string chunk;
    for (uint64_t start = from; start < fileSize;) {
        const size_t length =
            static_cast<size_t>(std::min<uint64_t>(SEARCH_CHUNK, fileSize - start));
        chunk.assign(length, '\0');
        if (!read(start, chunk.data(), length)) return fileSize;
        for (size_t i = 0; i < length; ++i) {
            if (chunk[i] != 'V') continue;
            // A magic cut by the chunk's end is read whole at its own offset.
            if (StoreRecord::startsLikeHeader(chunk.data() + i, length - i) ||
                (length - i < 4 && start + i + 4 <= fileSize)) {
                if (wholeRecordAt(read, fileSize, start + i)) return start + i;
            }
        }
        start += length;
    }
    return fileSize;
}

SegmentScan::Result SegmentScan::scan(const ReadAt& read, uint64_t fileSize, uint64_t countFrom) {
    Result result;
    uint64_t offset = 0;
    while (offset < fileSize) {
        if (offset == countFrom) result.countFromIsBoundary = true;
        StoreRecord::Header header;
        if (readHeaderAt(read, fileSize, offset, header) &&
            header.recordBytes() <= fileSize - offset) {
            if (offset >= countFrom) {
                ++result.records;
                result.recordBytes += header.recordBytes();
                result.samples += header.samples;
            }
            offset += header.recordBytes();
            result.end = offset;
            continue;
        }
        Damage damage;
        damage.offset = offset;
        const uint64_t next = nextRecord(read, fileSize, offset + 1);
        damage.bytes = next - offset;
        damage.atEnd = next == fileSize;
        if (countFrom > offset && countFrom < next) {
            // The counting starts inside the damage: what lies before it is not counted.
            damage.bytes = next - countFrom;
            damage.offset = countFrom;
        } else {
            countDamaged(read, fileSize, damage);
        }
        if (damage.offset >= countFrom) result.damage.push_back(damage);
        offset = next;
    }
    if (offset == countFrom) result.countFromIsBoundary = true;
    return result;
}
