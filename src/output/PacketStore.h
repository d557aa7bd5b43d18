#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "output/SegmentFiles.h"
#include "output/StoreLoss.h"
#include "output/StoreRecord.h"

// A bounded first-in, first-out store of packets waiting for the broker. The newest packets
// stay in memory; beyond the memory bound the oldest of them move to segment files in a folder
// of their own, which outlive the process: a store opened on the same folder publishes what an
// earlier process left there first. Every record carries its length and checksums, so a crash
// in the middle of a write loses at most that record, and a damaged record costs only itself:
// the reading resumes at the next record whose checksums hold. A segment with damage is moved
// aside ("<name>.damaged") once read, never deleted; what is given up is counted. When the
// whole store would grow past its byte bound, the oldest packets are dropped and reported to
// the caller; the newest packet is always kept, even when it alone is larger than the bound.
//
// The disk part lives in SegmentFiles; this class keeps the newest packets in memory, the bounds
// and the hand-over at the front. A packet is kept and handed out as a shared, unchangeable
// object: the publisher holds the very packet the store holds (its messages are megabytes), and
// it stays whole in the publisher's hands when the store drops it or moves it to disk meanwhile.
//
// Thread-safe: one thread pushes, another publishes from the front.
class PacketStore {
  public:
    struct Options {
        std::string directory;  // empty: memory only
        uint64_t maxBytes = 1024ull << 20;
        size_t memoryPackets = 10;  // at most this many packets stay in memory
    };

    explicit PacketStore(Options options);
    ~PacketStore();
    PacketStore(const PacketStore&) = delete;
    PacketStore& operator=(const PacketStore&) = delete;

    // Takes the folder (created with mode rwxrwx---, locked against a second user) and finds
    // what an earlier process left there. Returns an error text when the disk part cannot be
    // used; the store then keeps to memory. `damaged` reports what could not be read and is
    // given up. A folder that can be read but not written is read (its packets are published,
    // but cannot be marked as sent) and new packets stay in memory.
    std::string open(StoreLoss& damaged);
    // What the opening found worth a warning (an inconsistent cursor, damaged records, a
    // read-only folder), one line each.
    std::vector<std::string> openingWarnings() const;
    bool onDisk() const;
    // The disk part takes new packets; false for a read-only folder or after a failed write
    // (until a write succeeds again).
    bool writable() const;
    // Why the last write failed ("" when it succeeded).
    std::string lastWriteError() const;
    // After a failed write: whether the folder takes a write of `bytes` now (a probe file, written
    // and removed). True clears the failure; the next packet then goes to disk again.
    bool probeWrite(size_t bytes);

    // Adds a packet behind all others. `durable`: it goes to disk at once, with everything still
    // in memory before it (while the broker is away a crash should not cost ten packets).
    StoreLoss push(StoredPacket packet, bool durable = false);
    // The oldest packet, or null when the store is empty. A record that fails its checksum
    // is skipped and reported in `damaged`.
    std::shared_ptr<const StoredPacket> front(StoreLoss& damaged);
    // Counts the packets that have left the front (published, dropped or unreadable): equal
    // values mean the front is still the same packet.
    uint64_t frontGeneration() const;
    // Removes the packet `front` returned.
    void popFront();
    // Moves what is in memory to disk, so that it outlives the process; returns the samples
    // that are now on disk in all. Without a disk part nothing moves; what the disk does not
    // take (a full disk) stays in memory.
    uint64_t persist(StoreLoss& lost);

    uint64_t samples() const;
    uint64_t bytes() const;
    uint64_t packets() const;
    uint64_t samplesOnDisk() const;
    uint64_t packetsInMemory() const;
    const std::string& directory() const { return m_options.directory; }

  private:
    // `newestBytes`: the size of the packet just pushed, which always stays.
    void enforceBounds(StoreLoss& lost, size_t memoryPackets, uint64_t newestBytes);
    // Moves the oldest packet in memory to disk; false (and remembered) when the disk does not
    // take it.
    bool moveOldestToDisk(StoreLoss& lost, std::string& error);
    void dropFront(StoreLoss& lost, const std::string& reason);
    void dropOldestInMemory(StoreLoss& lost, const std::string& reason);
    void popOldestInMemory();
    void advanceDiskFront(uint64_t recordBytes, uint32_t samples);
    bool diskTakesPackets() const { return m_disk.usable() && m_disk.writable(); }

    Options m_options;
    mutable std::mutex m_mutex;
    std::deque<std::shared_ptr<const StoredPacket>> m_memory;
    uint64_t m_memoryBytes = 0;
    uint64_t m_memorySamples = 0;

    SegmentFiles m_disk;
    bool m_writeFailed = false;
    std::string m_lastWriteError;
    std::shared_ptr<const StoredPacket> m_cachedFront;  // the disk front, read once
    uint64_t m_cachedFrontBytes = 0;
    // front() handed out the oldest packet; a drop that removes it meanwhile is remembered, so
    // that popFront() does not remove the next one.
    uint64_t m_frontGeneration = 0;
    bool m_frontTaken = false;
    bool m_frontDropped = false;
};
