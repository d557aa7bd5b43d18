#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "frame/FileDescriptor.h"
#include "output/SegmentScan.h"
#include "output/StoreFolder.h"
#include "output/StoreLoss.h"
#include "output/StoreRecord.h"

// The disk part of a packet store: records in numbered segment files, read at the front (the
// oldest segment, from the offset the cursor keeps) and appended at the back (the newest
// segment, until it passes its size). A segment read to its end is removed, or moved aside
// ("<name>.damaged") when it held damage. The cursor is saved at most every 200 ms while the
// reading moves on, and at once where it matters (opening, persisting, closing).
//
// Not thread-safe: the packet store calls it under its own lock.
class SegmentFiles {
  public:
    SegmentFiles(std::string directory, uint64_t segmentBytes);
    // Saves the cursor and releases the lock.
    ~SegmentFiles();
    SegmentFiles(const SegmentFiles&) = delete;
    SegmentFiles& operator=(const SegmentFiles&) = delete;

    // Takes the folder and finds what an earlier process left there; an error text when the
    // folder cannot be used, and the disk part then stays unused.
    std::string open(StoreLoss& damaged);
    // What the opening found worth a warning, one line each.
    const std::vector<std::string>& openingWarnings() const { return m_openingWarnings; }
    const std::string& directory() const { return m_folder.directory(); }
    // The segments are read.
    bool usable() const { return m_usable; }
    // And written.
    bool writable() const { return m_writable; }

    uint64_t bytes() const { return m_bytes; }
    uint64_t samples() const { return m_samples; }
    uint64_t packets() const { return m_packets; }
    // Some record is still to be read.
    bool holdsRecords() const { return m_packets > 0 && !m_segments.empty(); }
    // With no segment left nothing is counted any more.
    void forgetCountsWhenEmpty();

    // The header of the record at the reading position; false when it does not read.
    bool readFrontHeader(StoreRecord::Header& header) const;
    // The content of that record.
    bool readFrontContent(const StoreRecord::Header& header, std::string& content) const;
    // The path of the segment being read.
    std::string frontPath() const;
    // The segment being read is to be moved aside once read.
    void markFrontDamaged();
    // Past the record at the reading position.
    void advance(uint64_t recordBytes, uint32_t samples);
    // The record at the reading position does not read: the reading resumes at the next readable
    // record, and what lies between is given up.
    void resynchronise(StoreLoss& lost);

    // Adds a record behind all others; false with the reason when it cannot be written.
    bool append(const StoredPacket& packet, std::string& error);
    // Flushes what was appended to disk and saves the cursor.
    void persist();
    // Whether the folder takes a write of `bytes` now.
    bool probeWrite(size_t bytes) const { return m_folder.probeWrite(bytes); }

  private:
    struct Segment {
        uint64_t number = 0;
        uint64_t size = 0;                        // bytes of the file that are read
        std::vector<SegmentScan::Damage> damage;  // parts skipped, counted at the opening
        bool damaged = false;                     // moved aside, not deleted, once read
    };

    std::string openSegments(StoreLoss& damaged);
    // Where the reading starts: the cursor's offset, or 0 with a warning when the cursor does not
    // fit the segments.
    uint64_t startOffset(const std::vector<uint64_t>& numbers, bool haveCursor,
                         uint64_t cursorSegment, uint64_t cursorOffset);
    void scanSegment(Segment& segment, uint64_t from, bool last);
    // Reports the damaged parts the opening found; where a part took its records' headers along,
    // its samples are estimated from the intact records.
    using FoundDamage = std::vector<std::pair<std::string, SegmentScan::Damage>>;
    void reportDamage(FoundDamage found, StoreLoss& damaged);
    // Past the damaged parts that start at the reading position.
    void skipDamage();
    void closeFrontIfDone();
    bool openFront();
    void saveCursor(bool force);

    StoreFolder m_folder;  // first: its lock is released last
    const uint64_t m_segmentBytes;
    bool m_usable = false;
    bool m_writable = false;
    std::vector<std::string> m_openingWarnings;
    std::deque<Segment> m_segments;  // oldest first; the last one is appended to
    FileDescriptor m_front;          // reading the first segment
    uint64_t m_frontNumber = 0;
    uint64_t m_frontOffset = 0;  // next record of the first segment
    FileDescriptor m_back;
    uint64_t m_nextSegment = 1;
    uint64_t m_bytes = 0;  // records not yet taken
    uint64_t m_samples = 0;
    uint64_t m_packets = 0;
    int64_t m_lastCursorSaveMillis = 0;
    bool m_cursorDirty = false;
};
