#include "output/PacketStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "frame/AtomicFile.h"
#include "frame/WriteAll.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t MIN_SEGMENT_BYTES = 64ull << 10;
constexpr uint64_t MAX_SEGMENT_BYTES = 16ull << 20;
constexpr int64_t CURSOR_SAVE_MILLIS = 200;
constexpr mode_t FOLDER_MODE = 0770;
constexpr mode_t FILE_MODE = 0660;

int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool readAll(int fd, uint64_t offset, char* into, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n =
            ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void addLoss(StoreLoss& loss, uint64_t samples, const std::string& reason) {
    ++loss.packets;
    loss.samples += samples;
    if (loss.reason.empty()) loss.reason = reason;
}

// Every file of the store is opened without following a symbolic link: a link planted in the
// folder never makes the store read, create or truncate a file elsewhere.
int openInStore(const std::string& path, int flags, mode_t mode = 0) {
    return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// The segment and offset the reading had reached; false when there is no readable cursor.
bool readCursor(const std::string& path, uint64_t& segment, uint64_t& offset, StoreLoss& damaged) {
    const int fd = openInStore(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) addLoss(damaged, 0, path + " is a symbolic link; it is not read");
        return false;
    }
    char text[64] = {};
    struct stat info {};
    const bool gotText =
        ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::read(fd, text, sizeof text - 1) > 0;
    ::close(fd);
    unsigned long long segmentRead = 0;
    unsigned long long offsetRead = 0;
    if (!gotText || std::sscanf(text, "%llu %llu", &segmentRead, &offsetRead) != 2) return false;
    segment = segmentRead;
    offset = offsetRead;
    return true;
}

SegmentScan::ReadAt readerOf(int fd) {
    return [fd](uint64_t offset, char* into, size_t length) {
        return readAll(fd, offset, into, length);
    };
}

std::string describe(const std::string& path, const SegmentScan::Damage& damage) {
    std::ostringstream line;
    line << path << ": " << damage.bytes << " bytes at offset " << damage.offset
         << " hold no readable record ";
    if (damage.samplesKnown) {
        line << "(" << damage.samples << " samples)";
    } else {
        line << "(about " << damage.samples << " samples, estimated from the intact records)";
    }
    line << (damage.atEnd ? "; nothing readable follows" : "; the reading resumes behind them");
    return line.str();
}

}  // namespace

PacketStore::PacketStore(Options options) : m_options(std::move(options)) {
    m_segmentBytes =
        std::clamp<uint64_t>(m_options.maxBytes / 16, MIN_SEGMENT_BYTES, MAX_SEGMENT_BYTES);
}

PacketStore::~PacketStore() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_diskUsable) saveCursor(true);
    closeFd(m_headFd);
    closeFd(m_tailFd);
    closeFd(m_lockFd);  // releases the lock
}

std::string PacketStore::segmentPath(uint64_t number) const {
    char name[32];
    std::snprintf(name, sizeof name, "%016llu.seg", static_cast<unsigned long long>(number));
    return m_options.directory + "/" + name;
}

std::vector<std::string> PacketStore::openingWarnings() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_openingWarnings;
}

std::string PacketStore::open(StoreLoss& damaged) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_options.directory.empty()) return "no folder is set";
    std::error_code error;
    const fs::path folder(m_options.directory);
    if (!fs::is_directory(folder, error)) {
        std::vector<fs::path> created;
        for (fs::path p = folder; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
            created.push_back(p);
            if (p == p.parent_path()) break;
        }
        fs::create_directories(folder, error);
        if (error) return "cannot create " + folder.string() + ": " + error.message();
        for (const fs::path& p : created) ::chmod(p.c_str(), FOLDER_MODE);
    }
    const std::string failure = openDisk(damaged);
    if (!failure.empty()) {
        closeFd(m_headFd);
        closeFd(m_lockFd);
        m_segments.clear();
        m_diskBytes = m_diskSamples = m_diskPackets = 0;
        m_diskUsable = m_writable = false;
    }
    return failure;
}

std::string PacketStore::openDisk(StoreLoss& damaged) {
    const fs::path folder(m_options.directory);
    const std::string lockPath = (folder / "lock").string();
    m_writable = true;
    m_lockFd = openInStore(lockPath, O_RDWR | O_CREAT, FILE_MODE);
    if (m_lockFd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        // A folder that cannot be written is still read: what an earlier run left there goes
        // out instead of being stranded.
        const std::string why = std::strerror(errno);
        m_writable = false;
        m_lockFd = openInStore(lockPath, O_RDONLY);
        if (m_lockFd < 0 && errno == ENOENT) {
            m_lockFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        if (m_lockFd >= 0) {
            m_openingWarnings.push_back(
                folder.string() + " cannot be written (" + why +
                "): the packets stored there are published but cannot be marked as sent, so "
                "they are published again at the next start; new packets are kept in memory "
                "only");
        }
    }
    if (m_lockFd < 0 && errno == ELOOP) {
        return lockPath + " is a symbolic link; the store leaves it alone";
    }
    if (m_lockFd < 0) return "cannot open " + lockPath + ": " + std::strerror(errno);
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        return folder.string() + " is in use by another process";
    }

    // A link or anything else but a regular file under a segment's name is left alone; its
    // number is not used again.
    std::error_code error;
    std::vector<uint64_t> numbers;
    uint64_t highestName = 0;
    const std::regex segmentName("[0-9]{16}\\.seg");
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!std::regex_match(name, segmentName)) continue;
        const uint64_t number = std::stoull(name.substr(0, 16));
        highestName = std::max(highestName, number);
        std::error_code typeError;
        if (entry.symlink_status(typeError).type() == fs::file_type::regular) {
            numbers.push_back(number);
        } else {
            addLoss(damaged, 0,
                    name + " in " + folder.string() +
                        " is a symbolic link or no regular file; it is left alone");
        }
    }
    if (error) return "cannot list " + folder.string() + ": " + error.message();
    std::sort(numbers.begin(), numbers.end());

    // Where the reading starts. A cursor that does not fit the segments is not trusted: the
    // reading starts at the oldest segment and nothing is deleted, so nothing unsent is lost;
    // packets sent before may go out again.
    uint64_t cursorSegment = 0;
    uint64_t cursorOffset = 0;
    const bool haveCursor =
        readCursor((folder / "cursor").string(), cursorSegment, cursorOffset, damaged);
    uint64_t startOffset = 0;
    if (!numbers.empty()) {
        std::string inconsistency;
        if (!haveCursor) {
            inconsistency = "is missing or unreadable";
        } else if (cursorSegment > numbers.back()) {
            inconsistency = "points past the last segment";
        } else if (cursorSegment > numbers.front()) {
            inconsistency = "points past segments that are still there";
        } else if (cursorSegment == numbers.front() && cursorOffset > 0) {
            const int fd = openInStore(segmentPath(cursorSegment), O_RDONLY);
            struct stat info {};
            if (fd >= 0 && ::fstat(fd, &info) == 0 &&
                SegmentScan::scan(readerOf(fd), static_cast<uint64_t>(info.st_size), cursorOffset)
                    .countFromIsBoundary) {
                startOffset = cursorOffset;
            } else {
                inconsistency = "does not point at the start of a record";
            }
            if (fd >= 0) ::close(fd);
        }
        if (!inconsistency.empty()) {
            std::string cursor = "the cursor of " + folder.string();
            if (haveCursor) {
                cursor += " (segment " + std::to_string(cursorSegment) + ", offset " +
                          std::to_string(cursorOffset) + ")";
            }
            m_openingWarnings.push_back(
                cursor + " " + inconsistency +
                ": the reading starts at the oldest segment and nothing is deleted; packets "
                "published before may be published again");
            m_cursorDirty = true;
        }
    }

    std::vector<std::pair<std::string, SegmentScan::Damage>> found;
    for (uint64_t number : numbers) {
        Segment segment{number, 0, {}, false};
        const bool first = m_segments.empty();
        scanSegment(segment, first ? startOffset : 0, number == numbers.back(), damaged);
        for (const auto& part : segment.damage) found.emplace_back(segmentPath(number), part);
        if (first) m_headOffset = startOffset;
        m_segments.push_back(std::move(segment));
    }
    // Where a damaged part took its records' headers along, its samples are estimated from
    // the intact records.
    uint64_t damagedBytes = 0;
    uint64_t damagedSamples = 0;
    bool estimated = false;
    for (auto& [path, part] : found) {
        if (!part.samplesKnown && m_diskPackets > 0) {
            // At least one record: even the remains of a header stood for a whole packet.
            const double recordBytes =
                static_cast<double>(m_diskBytes) / static_cast<double>(m_diskPackets);
            const double records =
                std::max(1.0, std::round(static_cast<double>(part.bytes) / recordBytes));
            part.samples = static_cast<uint64_t>(std::llround(
                records * static_cast<double>(m_diskSamples) / static_cast<double>(m_diskPackets)));
            estimated = true;
        }
        damagedBytes += part.bytes;
        damagedSamples += part.samples;
        m_openingWarnings.push_back(describe(path, part));
    }
    if (!found.empty()) {
        addLoss(damaged, 0,
                "damaged or incomplete records in " + folder.string() + " (" +
                    std::to_string(damagedBytes) + " bytes skipped" +
                    (estimated ? ", samples partly estimated" : "") + ")");
        damaged.packets += found.size() - 1;
        damaged.samples += damagedSamples;
        damaged.bytes += damagedBytes;
    }
    m_nextSegment = std::max(cursorSegment, highestName) + 1;
    m_diskUsable = true;
    if (!m_segments.empty()) {
        if (!openHead()) {
            return "cannot read " + segmentPath(m_segments.front().number) + ": " +
                   std::strerror(errno);
        }
        closeHeadIfDone();
    }
    if (m_cursorDirty) saveCursor(true);
    return "";
}

bool PacketStore::openHead() {
    closeFd(m_headFd);
    m_headFd = openInStore(segmentPath(m_segments.front().number), O_RDONLY);
    m_headNumber = m_segments.front().number;
    return m_headFd >= 0;
}

bool PacketStore::readHeader(uint64_t offset, StoreRecord::Header& header) const {
    if (m_segments.empty() || m_headFd < 0) return false;
    const uint64_t size = m_segments.front().size;
    if (offset >= size) return false;
    char bytes[StoreRecord::MAX_HEADER_BYTES];
    const auto available =
        static_cast<size_t>(std::min<uint64_t>(StoreRecord::MAX_HEADER_BYTES, size - offset));
    return readAll(m_headFd, offset, bytes, available) &&
           StoreRecord::parseHeader(bytes, available, header) &&
           header.recordBytes() <= size - offset;
}

// Counts the readable records from `from` on and notes the damaged parts, which the reading
// skips. What follows the last readable record of the last segment is the remains of a write
// that did not finish: that file is cut back to its readable records.
void PacketStore::scanSegment(Segment& segment, uint64_t from, bool last, StoreLoss&) {
    const std::string path = segmentPath(segment.number);
    const int fd = openInStore(path, last && m_writable ? O_RDWR : O_RDONLY);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // Left where it is, and not read.
        m_openingWarnings.push_back("cannot read " + path + ": " + std::strerror(errno) +
                                    "; it is left alone");
        if (fd >= 0) ::close(fd);
        segment.size = 0;
        segment.damaged = true;
        return;
    }
    const auto fileSize = static_cast<uint64_t>(info.st_size);
    SegmentScan::Result result = SegmentScan::scan(readerOf(fd), fileSize, from);
    m_diskBytes += result.recordBytes;
    m_diskSamples += result.samples;
    m_diskPackets += result.records;
    segment.size = fileSize;
    segment.damage = std::move(result.damage);
    // The remains of an unfinished write: a record whose header reads and whose content is cut,
    // or a cut header. Anything else stays in the file, which is then moved aside.
    if (last && m_writable && !segment.damage.empty()) {
        const SegmentScan::Damage& tail = segment.damage.back();
        StoreRecord::Header header;
        char bytes[StoreRecord::MAX_HEADER_BYTES];
        const auto available =
            static_cast<size_t>(std::min<uint64_t>(StoreRecord::MAX_HEADER_BYTES, tail.bytes));
        const bool unfinished = tail.bytes < StoreRecord::MAX_HEADER_BYTES ||
                                (readAll(fd, tail.offset, bytes, available) &&
                                 StoreRecord::parseHeader(bytes, available, header) &&
                                 header.recordBytes() > tail.bytes);
        if (tail.atEnd && tail.offset == result.end && unfinished &&
            ::ftruncate(fd, static_cast<off_t>(result.end)) == 0) {
            segment.size = result.end;
        }
    }
    // Damage the reading still has to pass marks the file to be kept.
    for (const auto& part : segment.damage) {
        if (part.offset < segment.size) segment.damaged = true;
    }
    ::close(fd);
}

void PacketStore::skipDamage() {
    bool moved = true;
    while (moved && !m_segments.empty()) {
        moved = false;
        for (const auto& part : m_segments.front().damage) {
            if (part.offset == m_headOffset && part.bytes > 0) {
                m_headOffset += part.bytes;
                m_cursorDirty = true;
                moved = true;
            }
        }
    }
}

void PacketStore::resynchronise(StoreLoss& lost) {
    Segment& head = m_segments.front();
    const uint64_t next =
        m_headFd >= 0 ? SegmentScan::nextRecord(readerOf(m_headFd), head.size, m_headOffset + 1)
                      : head.size;
    addLoss(lost, 0, "an unreadable part of " + segmentPath(head.number));
    lost.bytes += next - m_headOffset;
    head.damaged = true;
    m_headOffset = next;
    m_cursorDirty = true;
    closeHeadIfDone();
}

bool PacketStore::onDisk() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_diskUsable;
}

bool PacketStore::writable() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_diskUsable && m_writable && !m_writeFailed;
}

bool PacketStore::probeWrite(size_t bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writeFailed) return true;
    if (!m_diskUsable || !m_writable) return false;
    const std::string path = m_options.directory + "/write-probe.tmp";
    const int fd = openInStore(path, O_WRONLY | O_CREAT | O_TRUNC, FILE_MODE);
    if (fd < 0) return false;
    const std::string block(bytes, '\0');
    const bool written = writeAll(fd, block) && ::fsync(fd) == 0;
    ::close(fd);
    ::unlink(path.c_str());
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
    m_memory.push_back(std::move(packet));
    enforceBounds(lost, durable ? 0 : m_options.memoryPackets, bytes);
    return lost;
}

// Memory holds the newest packets and disk the older ones, so moving the oldest packet in
// memory to the end of the disk part keeps the order. When the disk takes nothing (a full
// disk, a folder that cannot be written), memory keeps its bound of packets and the oldest
// beyond it are given up.
void PacketStore::enforceBounds(StoreLoss& lost, size_t memoryPackets, uint64_t newestBytes) {
    const uint64_t memoryByteBound = m_options.maxBytes / 4;
    std::string memoryLossReason = StoreLoss::FULL;
    if (diskTakesPackets()) {
        while (!m_memory.empty() &&
               (m_memory.size() > memoryPackets || m_memoryBytes > memoryByteBound)) {
            StoredPacket& oldest = m_memory.front();
            std::string error;
            if (!appendToDisk(oldest, error)) {
                m_writeFailed = true;
                m_lastWriteError = error;
                lost.writeFailed = true;
                memoryLossReason = "cannot write to the store: " + error;
                break;
            }
            m_writeFailed = false;
            m_memoryBytes -= oldest.bytes();
            m_memorySamples -= oldest.samples;
            m_memory.pop_front();
        }
    } else if (m_diskUsable) {
        memoryLossReason = "the store at " + m_options.directory +
                           " cannot be written, so only the newest packets are kept in memory";
    }
    if (!diskTakesPackets() || m_writeFailed) {
        while (m_memory.size() > std::max<size_t>(m_options.memoryPackets, 1)) {
            dropOldestInMemory(lost, memoryLossReason);
        }
    }
    // The newest packet always stays, even when it alone passes the bound.
    const bool diskCounts = m_diskUsable && m_writable;
    const auto held = [&] { return m_memoryBytes + (diskCounts ? m_diskBytes : 0); };
    const auto heldPackets = [&] { return m_memory.size() + (diskCounts ? m_diskPackets : 0); };
    std::string reason = StoreLoss::FULL;
    if (newestBytes > m_options.maxBytes) {
        reason = "a packet of " + std::to_string(newestBytes) +
                 " bytes is larger than the store's bound of " +
                 std::to_string(m_options.maxBytes) + " bytes; only the newest packet is kept";
    }
    while (held() > m_options.maxBytes && heldPackets() > 1) {
        if (diskCounts && m_diskPackets > 0) {
            dropFront(lost, reason);
        } else {
            dropOldestInMemory(lost, reason);
        }
    }
}

void PacketStore::dropOldestInMemory(StoreLoss& lost, const std::string& reason) {
    if (m_memory.empty()) return;
    if (m_diskPackets == 0) {
        ++m_frontGeneration;
        if (m_frontTaken) m_frontDropped = true;
    }
    addLoss(lost, m_memory.front().samples, reason);
    m_memoryBytes -= m_memory.front().bytes();
    m_memorySamples -= m_memory.front().samples;
    m_memory.pop_front();
}

void PacketStore::dropFront(StoreLoss& lost, const std::string& reason) {
    if (m_diskPackets > 0 && !m_segments.empty()) {
        if (m_frontTaken) m_frontDropped = true;
        StoreRecord::Header header;
        if (!readHeader(m_headOffset, header)) {
            resynchronise(lost);
            return;
        }
        m_cachedFront.reset();
        addLoss(lost, header.samples, reason);
        advanceDiskFront(header.recordBytes(), header.samples);
        return;
    }
    dropOldestInMemory(lost, reason);
}

bool PacketStore::appendToDisk(const StoredPacket& packet, std::string& error) {
    if (m_segments.empty() || m_tailFd < 0 || m_segments.back().size >= m_segmentBytes) {
        closeFd(m_tailFd);
        const uint64_t number = m_nextSegment++;
        m_tailFd = openInStore(segmentPath(number), O_WRONLY | O_CREAT | O_APPEND, FILE_MODE);
        if (m_tailFd < 0) {
            error = segmentPath(number) + ": " + std::strerror(errno);
            return false;
        }
        ::fchmod(m_tailFd, FILE_MODE);
        const bool wasEmpty = m_segments.empty();
        m_segments.push_back({number, 0, {}, false});
        if (wasEmpty) {
            m_headOffset = 0;
            if (!openHead()) {
                error = segmentPath(number) + ": " + std::strerror(errno);
                closeFd(m_tailFd);
                ::unlink(segmentPath(number).c_str());
                m_segments.pop_back();
                return false;
            }
            m_cursorDirty = true;
        }
    }
    const std::string record = StoreRecord::encode(packet);
    Segment& tail = m_segments.back();
    if (!writeAll(m_tailFd, record)) {
        error = segmentPath(tail.number) + ": " + std::strerror(errno);
        if (::ftruncate(m_tailFd, static_cast<off_t>(tail.size)) != 0) {
            closeFd(m_tailFd);  // the next record starts a new segment
        }
        return false;
    }
    tail.size += record.size();
    m_diskBytes += record.size();
    m_diskSamples += packet.samples;
    ++m_diskPackets;
    return true;
}

void PacketStore::advanceDiskFront(uint64_t recordBytes, uint32_t samples) {
    ++m_frontGeneration;
    m_headOffset += recordBytes;
    m_diskBytes -= std::min(m_diskBytes, recordBytes);
    m_diskSamples -= std::min<uint64_t>(m_diskSamples, samples);
    if (m_diskPackets > 0) --m_diskPackets;
    m_cursorDirty = true;
    closeHeadIfDone();
    saveCursor(false);
}

// A segment read to its end is removed, or moved aside when it held damage; the reading moves
// on to the next.
void PacketStore::closeHeadIfDone() {
    for (;;) {
        skipDamage();
        if (m_segments.empty() || m_headOffset < m_segments.front().size) break;
        const bool last = m_segments.size() == 1;
        closeFd(m_headFd);
        if (last) closeFd(m_tailFd);
        const std::string path = segmentPath(m_segments.front().number);
        if (m_writable) {
            if (m_segments.front().damaged) {
                ::rename(path.c_str(), (path + ".damaged").c_str());
            } else {
                ::unlink(path.c_str());
            }
        }
        m_segments.pop_front();
        m_headOffset = 0;
        m_cursorDirty = true;
        if (!m_segments.empty() && !openHead()) {
            // Unreadable: it stays where it is.
            m_segments.front().damaged = true;
            m_headOffset = m_segments.front().size;
        }
    }
    if (m_segments.empty()) {
        m_diskBytes = m_diskSamples = m_diskPackets = 0;
        m_headNumber = m_nextSegment;
    }
}

void PacketStore::saveCursor(bool force) {
    if (!m_cursorDirty || !m_diskUsable || !m_writable) return;
    const int64_t now = steadyMillis();
    if (!force && now - m_lastCursorSaveMillis < CURSOR_SAVE_MILLIS) return;
    m_lastCursorSaveMillis = now;
    const std::string cursor = std::to_string(m_headNumber) + ' ' +
                               std::to_string(m_segments.empty() ? 0 : m_headOffset) + '\n';
    if (replaceFileAtomically(m_options.directory + "/cursor", cursor)) m_cursorDirty = false;
}

std::optional<StoredPacket> PacketStore::front(StoreLoss& damaged) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frontDropped = false;
    while (m_diskPackets > 0 && !m_segments.empty()) {
        if (m_cachedFront) {
            m_frontTaken = true;
            return m_cachedFront;
        }
        StoreRecord::Header header;
        if (!readHeader(m_headOffset, header)) {
            resynchronise(damaged);
            continue;
        }
        std::string content(header.length, '\0');
        StoredPacket packet;
        if (!readAll(m_headFd, m_headOffset + header.headerBytes(), content.data(),
                     content.size()) ||
            !StoreRecord::decode(header, content, packet)) {
            addLoss(
                damaged, header.samples,
                "a record that fails its checksum in " + segmentPath(m_segments.front().number));
            damaged.bytes += header.recordBytes();
            m_segments.front().damaged = true;
            advanceDiskFront(header.recordBytes(), header.samples);
            continue;
        }
        m_cachedFront = std::move(packet);
        m_cachedFrontBytes = header.recordBytes();
    }
    if (m_segments.empty()) m_diskBytes = m_diskSamples = m_diskPackets = 0;
    if (m_memory.empty()) return std::nullopt;
    m_frontTaken = true;
    return m_memory.front();
}

void PacketStore::popFront() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool dropped = m_frontDropped;
    m_frontTaken = m_frontDropped = false;
    if (dropped) return;  // already gone, counted as dropped
    if (m_diskPackets > 0 && !m_segments.empty()) {
        if (m_cachedFront) {
            const uint32_t samples = m_cachedFront->samples;
            m_cachedFront.reset();
            advanceDiskFront(m_cachedFrontBytes, samples);
            return;
        }
        // The packet handed out was in memory and has moved to disk since.
        StoreRecord::Header header;
        if (readHeader(m_headOffset, header)) {
            advanceDiskFront(header.recordBytes(), header.samples);
        }
        return;
    }
    if (m_memory.empty()) return;
    ++m_frontGeneration;
    m_memoryBytes -= m_memory.front().bytes();
    m_memorySamples -= m_memory.front().samples;
    m_memory.pop_front();
}

uint64_t PacketStore::persist(StoreLoss& lost) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_diskUsable) return 0;
    if (!m_writable) return m_diskSamples;
    while (!m_memory.empty()) {
        std::string error;
        if (!appendToDisk(m_memory.front(), error)) {
            // What the disk does not take stays in memory; at a stop the caller counts it.
            m_writeFailed = true;
            m_lastWriteError = error;
            lost.writeFailed = true;
            break;
        }
        m_writeFailed = false;
        m_memoryBytes -= m_memory.front().bytes();
        m_memorySamples -= m_memory.front().samples;
        m_memory.pop_front();
    }
    if (m_tailFd >= 0) ::fdatasync(m_tailFd);
    m_cursorDirty = true;
    saveCursor(true);
    return m_diskSamples;
}

uint64_t PacketStore::samples() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memorySamples + m_diskSamples;
}

uint64_t PacketStore::bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return totalBytes();
}

uint64_t PacketStore::packets() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memory.size() + m_diskPackets;
}

uint64_t PacketStore::samplesOnDisk() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_diskSamples;
}

uint64_t PacketStore::packetsInMemory() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_memory.size();
}

uint64_t PacketStore::frontGeneration() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frontGeneration;
}
