#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Walks the records of one segment file from their headers, and finds where a damaged part
// ends: after a header that does not read, the scan moves on byte by byte to the next record
// start whose header and content checksums hold. Pure: it reads through the function it is
// given, so the scan can be fuzzed over bytes in memory.
class SegmentScan {
  public:
    // Reads `length` bytes at `offset` into `into`; false when they cannot be read.
    using ReadAt = std::function<bool(uint64_t offset, char* into, size_t length)>;

    // A part of the file that holds no readable record.
    struct Damage {
        uint64_t offset = 0;
        uint64_t bytes = 0;
        uint64_t samples = 0;       // of the records it held, as far as known
        bool samplesKnown = false;  // false: the records' headers are lost too
        bool atEnd = false;         // nothing readable follows (the remains of a write)
    };

    struct Result {
        uint64_t records = 0;  // readable records from `countFrom` on
        uint64_t recordBytes = 0;
        uint64_t samples = 0;
        // End of the last readable record; where a file with damage at its end may be cut back.
        uint64_t end = 0;
        std::vector<Damage> damage;  // from `countFrom` on, in file order
        // `countFrom` is the start of a record or the end of the readable records.
        bool countFromIsBoundary = false;
    };

    // Scans [0, fileSize) and counts what lies at or after `countFrom`.
    static Result scan(const ReadAt& read, uint64_t fileSize, uint64_t countFrom = 0);
    // The first offset at or after `from` where a record starts whose header and content
    // checksums hold; `fileSize` when there is none.
    static uint64_t nextRecord(const ReadAt& read, uint64_t fileSize, uint64_t from);
};
