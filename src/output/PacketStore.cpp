/*
 * Queues packets waiting for the broker, oldest first, in two parts: the newest in a memory deque
 * and the older ones in disk segments. push adds a packet to memory, and enforceBounds then moves
 * the oldest to disk or drops packets to keep the bounds. front hands out the oldest packet, disk
 * before memory, and popFront removes it once it is published. m_frontGeneration changes whenever
 * the front packet changes. m_frontTaken and m_frontDropped mark a handed-out packet that was
 * dropped before popFront. The locking methods call the helpers under m_mutex.
 */
#include "output/PacketStore.h"

#include <algorithm>
#include <utility>

namespace {

constexpr uint64_t MIN_SEGMENT_BYTES = 64ull << 10;
constexpr uint64_t MAX_SEGMENT_BYTES = 16ull << 20;

}  // namespace

// Segments are a sixteenth of the bound, kept within 64 KiB to 16 MiB: 1 GiB gives 64 MiB, clamped
// to 16 MiB; 512 KiB gives 32 KiB, raised to 64 KiB.
PacketStore::PacketStore(Options options)
    : m_options(std::move(options)),
      m_disk(m_options.directory,
             std::clamp<uint64_t>(m_options.maxBytes / 16, MIN_SEGMENT_BYTES, MAX_SEGMENT_BYTES)) {}

PacketStore::~PacketStore() = default;

std::vector<std::string> PacketStore::openingWarnings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disk.openingWarnings();
}

std::string PacketStore::open(StoreLoss& damaged) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a folder the disk part is never opened, and this text is returned as the error.
    if (m_options.directory.empty()) return "no folder is set";
    return m_disk.open(damaged);
}

bool PacketStore::onDisk() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disk.usable();
}

bool PacketStore::writable() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return diskTakesPackets() && !m_writeFailed;
}

bool PacketStore::probeWrite(size_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // With no failure recorded, nothing is written and the probe passes. A written probe clears
    // the failure, so writable() is true again.
    if (!m_writeFailed) return true;
    if (!diskTakesPackets()) return false;
    const bool written = m_disk.probeWrite(bytes);
    if (written) m_writeFailed = false;
    return written;
}

std::string PacketStore::lastWriteError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writeFailed ? m_lastWriteError : std::string();
}

StoreLoss PacketStore::push(StoredPacket packet, bool durable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    StoreLoss lost;
    const uint64_t bytes = packet.bytes();
    m_memoryBytes += bytes;
    m_memorySamples += packet.samples;
    m_memory.push_back(std::make_shared<const StoredPacket>(std::move(packet)));
    // A durable push bounds memory at 0 packets, so each packet goes to disk whenever the disk
    // takes it.
    enforceBounds(lost, durable ? 0 : m_options.memoryPackets, bytes);
    return lost;
}

bool PacketStore::moveOldestToDisk(StoreLoss& lost, std::string& error) {
    // On a failed write the packet stays in memory, and the failure is recorded both in the store
    // and in lost.
    if (!m_disk.append(*m_memory.front(), error)) {
        m_writeFailed = true;
        m_lastWriteError = error;
        lost.writeFailed = true;
        return false;
    }
    m_writeFailed = false;
    popOldestInMemory();
    return true;
}

// Memory holds the newest packets and disk the older ones, so moving the oldest packet in
// memory to the end of the disk part keeps the order. When the disk takes nothing (a full
// disk, a folder that cannot be written), memory keeps its bound of packets and the oldest
// beyond it are given up.
void PacketStore::enforceBounds(StoreLoss& lost, size_t memoryPackets, uint64_t newestBytes) {
    // Memory may hold a quarter of the bound: 1 GiB allows 256 MiB before packets move to disk.
    const uint64_t memoryByteBound = m_options.maxBytes / 4;
    std::string memoryLossReason = StoreLoss::FULL;
    if (diskTakesPackets()) {
        while (!m_memory.empty() &&
               (m_memory.size() > memoryPackets || m_memoryBytes > memoryByteBound)) {
            std::string error;
            if (!moveOldestToDisk(lost, error)) {
                memoryLossReason = "cannot write to the store: " + error;
                break;
            }
        }
    } else if (m_disk.usable()) {
        memoryLossReason = "the store at " + m_options.directory +
                           " cannot be written, so only the newest packets are kept in memory";
    }
    if (!diskTakesPackets() || m_writeFailed) {
        // At least one packet is kept: a memoryPackets of 0 still leaves the newest.
        while (m_memory.size() > std::max<size_t>(m_options.memoryPackets, 1)) {
            dropOldestInMemory(lost, memoryLossReason);
        }
    }
    // The newest packet always stays, even when it alone passes the bound.
    const bool diskCounts = diskTakesPackets();
    // A disk that takes no packets is left out of the bound, so its records are never dropped to
    // make room.
    const auto held = [&] { return m_memoryBytes + (diskCounts ? m_disk.bytes() : 0); };
    const auto heldPackets = [&] { return m_memory.size() + (diskCounts ? m_disk.packets() : 0); };
    std::string reason = StoreLoss::FULL;
    if (newestBytes > m_options.maxBytes) {
        reason = "a packet of " + std::to_string(newestBytes) +
                 " bytes is larger than the store's bound of " +
                 std::to_string(m_options.maxBytes) + " bytes; only the newest packet is kept";
    }
    // Drops from the oldest end, disk records before memory, until the bound holds or one packet
    // is left.
    while (held() > m_options.maxBytes && heldPackets() > 1) {
        if (diskCounts && m_disk.packets() > 0) {
            dropFront(lost, reason);
        } else {
            dropOldestInMemory(lost, reason);
        }
    }
}

void PacketStore::popOldestInMemory() {
    m_memoryBytes -= m_memory.front()->bytes();
    m_memorySamples -= m_memory.front()->samples;
    m_memory.pop_front();
}

void PacketStore::dropOldestInMemory(StoreLoss& lost, const std::string& reason) {
    if (m_memory.empty()) return;
    // With no disk records, the memory front is the store's front. Its removal therefore changes
    // the generation and marks a handed-out front as dropped.
    if (m_disk.packets() == 0) {
        ++m_frontGeneration;
        if (m_frontTaken) m_frontDropped = true;
    }
    lost.add(m_memory.front()->samples, reason);
    popOldestInMemory();
}

void PacketStore::dropFront(StoreLoss& lost, const std::string& reason) {
    if (m_disk.holdsRecords()) {
        if (m_frontTaken) m_frontDropped = true;
        StoreRecord::Header header;
        if (!m_disk.readFrontHeader(header)) {
            // resynchronise passes over the unreadable part and records its own loss; the caller's
            // loop then checks the bound again.
            m_disk.resynchronise(lost);
            return;
        }
        // The cached front is the record being dropped.
        m_cachedFront.reset();
        lost.add(header.samples, reason);
        advanceDiskFront(header.recordBytes(), header.samples);
        return;
    }
    dropOldestInMemory(lost, reason);
}

void PacketStore::advanceDiskFront(uint64_t recordBytes, uint32_t samples) {
    ++m_frontGeneration;
    m_disk.advance(recordBytes, samples);
}

std::shared_ptr<const StoredPacket> PacketStore::front(StoreLoss& damaged) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frontDropped = false;
    // A decoded record is cached and returned on the loop's next pass, so repeated calls without
    // popFront read the disk once. Damaged records are counted in damaged, marked, and passed
    // over.
    while (m_disk.holdsRecords()) {
        if (m_cachedFront) {
            m_frontTaken = true;
            return m_cachedFront;
        }
        StoreRecord::Header header;
        if (!m_disk.readFrontHeader(header)) {
            m_disk.resynchronise(damaged);
            continue;
        }
        std::string content;
        StoredPacket packet;
        if (!m_disk.readFrontContent(header, content) ||
            !StoreRecord::decode(header, content, packet)) {
            damaged.add(header.samples,
                        "a record that fails its checksum in " + m_disk.frontPath());
            damaged.bytes += header.recordBytes();
            m_disk.markFrontDamaged();
            advanceDiskFront(header.recordBytes(), header.samples);
            continue;
        }
        m_cachedFront = std::make_shared<const StoredPacket>(std::move(packet));
        m_cachedFrontBytes = header.recordBytes();
    }
    m_disk.forgetCountsWhenEmpty();
    if (m_memory.empty()) return nullptr;
    m_frontTaken = true;
    return m_memory.front();
}

void PacketStore::popFront() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool dropped = m_frontDropped;
    m_frontTaken = m_frontDropped = false;
    // A front dropped since front() is already gone; popping now would remove the next packet
    // before it is published.
    if (dropped) return;  // already gone, counted as dropped
    if (m_disk.holdsRecords()) {
        if (m_cachedFront) {
            const uint32_t samples = m_cachedFront->samples;
            m_cachedFront.reset();
            advanceDiskFront(m_cachedFrontBytes, samples);
            return;
        }
        // The packet handed out was in memory and has moved to disk since.
        StoreRecord::Header header;
        // If the header cannot be read, nothing is advanced.
        if (m_disk.readFrontHeader(header)) {
            advanceDiskFront(header.recordBytes(), header.samples);
        }
        return;
    }
    if (m_memory.empty()) return;
    ++m_frontGeneration;
    popOldestInMemory();
}

uint64_t PacketStore::persist(StoreLoss& lost) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a usable disk nothing persists. A read-only disk keeps what it already had, and
    // memory is not moved to it.
    if (!m_disk.usable()) return 0;
    if (!m_disk.writable()) return m_disk.samples();
    std::string error;
    // What the disk does not take stays in memory; at a stop the caller counts it.
    while (!m_memory.empty() && moveOldestToDisk(lost, error)) {
    }
    m_disk.persist();
    return m_disk.samples();
}

uint64_t PacketStore::samples() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memorySamples + m_disk.samples();
}

uint64_t PacketStore::bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memoryBytes + m_disk.bytes();
}

uint64_t PacketStore::packets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memory.size() + m_disk.packets();
}

uint64_t PacketStore::samplesOnDisk() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_disk.samples();
}

uint64_t PacketStore::packetsInMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memory.size();
}

uint64_t PacketStore::frontGeneration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frontGeneration;
}
