// Feeds arbitrary bytes to the store's segment scan and record decoding, as a segment file left
// by an earlier run (or damaged on disk) reaches them. The scan must read only inside the file,
// account for every byte exactly once (readable records and damaged parts, in order, without
// overlap), and every record it passes must decode or fail cleanly; a record that decodes
// encodes back to the same bytes in the current form. The content decoding is also fed the
// bytes directly, behind a header whose checksums hold, since a scan reaches it only for the rare
// input whose checksum matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "output/SegmentScan.h"
#include "output/StoreRecord.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const auto read = [&file](uint64_t offset, char* into, size_t length) {
        check(offset <= file.size() && length <= file.size() - offset);
        std::memcpy(into, file.data() + offset, length);
        return true;
    };

    const SegmentScan::Result whole = SegmentScan::scan(read, file.size());
    uint64_t damagedBytes = 0;
    uint64_t previousEnd = 0;
    for (const auto& part : whole.damage) {
        check(part.bytes > 0 && part.offset >= previousEnd);
        check(part.offset + part.bytes <= file.size());
        previousEnd = part.offset + part.bytes;
        damagedBytes += part.bytes;
    }
    check(whole.recordBytes + damagedBytes == file.size());
    check(whole.end <= file.size());
    check(whole.countFromIsBoundary);

    // The records as the store reads them: header, content, decoding.
    uint64_t offset = 0;
    size_t nextDamage = 0;
    while (offset < file.size()) {
        if (nextDamage < whole.damage.size() && whole.damage[nextDamage].offset == offset) {
            offset += whole.damage[nextDamage++].bytes;
            continue;
        }
        StoreRecord::Header header;
        check(StoreRecord::parseHeader(file.data() + offset, file.size() - offset, header));
        check(header.recordBytes() <= file.size() - offset);
        const std::string content = file.substr(offset + header.headerBytes(), header.length);
        StoredPacket packet;
        if (StoreRecord::decode(header, content, packet) && header.version == 2) {
            check(StoreRecord::encode(packet) == file.substr(offset, header.recordBytes()));
            check(StoreRecord::encodedBytes(packet) == header.recordBytes());
        }
        uint32_t samples = 0;
        StoreRecord::samplesOfContent(content, samples);
        offset += header.recordBytes();
    }
    check(nextDamage == whole.damage.size());

    // The whole input as the content of one record of either form.
    for (const int version : {1, 2}) {
        StoreRecord::Header header;
        header.version = version;
        header.length = static_cast<uint32_t>(size);
        header.checksum = StoreRecord::checksum(file.data(), file.size());
        if (version == 2 && size >= 12) {
            std::memcpy(&header.samples, data, sizeof header.samples);
            std::memcpy(&header.firstTimestamp, data + 4, sizeof header.firstTimestamp);
        }
        StoredPacket packet;
        if (StoreRecord::decode(header, file, packet) && version == 2) {
            const std::string record = StoreRecord::encode(packet);
            check(record.size() == header.recordBytes());
            check(record.compare(header.headerBytes(), std::string::npos, file) == 0);
        }
    }

    // Counting from anywhere: a position inside the file is a boundary or it is not; the
    // next record found from there lies inside the file.
    if (size >= 2) {
        const uint64_t from = (static_cast<uint64_t>(data[0]) << 8 | data[1]) % (size + 1);
        const SegmentScan::Result part = SegmentScan::scan(read, file.size(), from);
        check(part.recordBytes <= whole.recordBytes);
        const uint64_t next = SegmentScan::nextRecord(read, file.size(), from);
        check(next >= from && next <= file.size());
    }
    return 0;
}
