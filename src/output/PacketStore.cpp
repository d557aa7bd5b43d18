#include "output/PacketStore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/crc.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "frame/AtomicFile.h"
#include "frame/WriteAll.h"

namespace fs = std::filesystem;

namespace {

constexpr char MAGIC[4] = {'V', 'S', 'R', '1'};
constexpr uint64_t HEADER_BYTES = 24;  // magic, length, samples, checksum, first timestamp
constexpr uint64_t MIN_SEGMENT_BYTES = 64ull << 10;
constexpr uint64_t MAX_SEGMENT_BYTES = 16ull << 20;
constexpr int64_t CURSOR_SAVE_MILLIS = 200;
constexpr mode_t FOLDER_MODE = 0770;
constexpr mode_t FILE_MODE = 0660;

int64_t steadyMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

uint32_t checksum(const std::string& data) {
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    return crc.checksum();
}

void putU32(std::string& out, uint32_t value) {
    char bytes[4];
    std::memcpy(bytes, &value, 4);
    out.append(bytes, 4);
}

bool getU32(const std::string& in, size_t& at, uint32_t& value) {
    if (in.size() - at < 4) return false;
    std::memcpy(&value, in.data() + at, 4);
    at += 4;
    return true;
}

std::string serialize(const StoredPacket& packet) {
    std::string payload;
    payload.reserve(packet.bytes());
    putU32(payload, static_cast<uint32_t>(packet.messages.size()));
    for (const auto& [topic, message] : packet.messages) {
        putU32(payload, static_cast<uint32_t>(topic.size()));
        payload += topic;
        putU32(payload, static_cast<uint32_t>(message.size()));
        payload += message;
    }
    return payload;
}

bool deserialize(const std::string& payload, StoredPacket& packet) {
    size_t at = 0;
    uint32_t count = 0;
    if (!getU32(payload, at, count)) return false;
    packet.messages.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (!getU32(payload, at, length) || payload.size() - at < length) return false;
        std::string topic = payload.substr(at, length);
        at += length;
        if (!getU32(payload, at, length) || payload.size() - at < length) return false;
        packet.messages.emplace_back(std::move(topic), payload.substr(at, length));
        at += length;
    }
    return at == payload.size();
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

}  // namespace

uint64_t StoredPacket::bytes() const {
    uint64_t total = HEADER_BYTES + 4;
    for (const auto& [topic, message] : messages) total += 8 + topic.size() + message.size();
    return total;
}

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
    const std::string lockPath = (folder / "lock").string();
    m_lockFd = openInStore(lockPath, O_RDWR | O_CREAT, FILE_MODE);
    if (m_lockFd < 0 && errno == ELOOP) {
        return lockPath + " is a symbolic link; the store leaves it alone";
    }
    if (m_lockFd < 0) return "cannot open " + lockPath + ": " + std::strerror(errno);
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        closeFd(m_lockFd);
        return folder.string() + " is in use by another process";
    }

    // A link or anything else but a regular file under a segment's name is left alone; its
    // number is not used again.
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
    if (error) {
        closeFd(m_lockFd);
        return "cannot list " + folder.string() + ": " + error.message();
    }
    std::sort(numbers.begin(), numbers.end());

    uint64_t cursorSegment = 0;
    uint64_t cursorOffset = 0;
    if (!readCursor((folder / "cursor").string(), cursorSegment, cursorOffset, damaged)) {
        cursorSegment = cursorOffset = 0;
    }
    for (uint64_t number : numbers) {
        if (number < cursorSegment) {
            ::unlink(segmentPath(number).c_str());  // taken completely before the last stop
            continue;
        }
        Segment segment{number, 0};
        const bool first = m_segments.empty();
        scanSegment(segment, first && number == cursorSegment ? cursorOffset : 0,
                    number == numbers.back(), damaged);
        if (first) m_headOffset = number == cursorSegment ? cursorOffset : 0;
        m_segments.push_back(segment);
    }
    m_nextSegment = std::max(cursorSegment, highestName) + 1;
    m_diskUsable = true;
    if (!m_segments.empty()) {
        m_headNumber = m_segments.front().number;
        if (!openHead()) {
            const std::string failure =
                "cannot read " + segmentPath(m_headNumber) + ": " + std::strerror(errno);
            m_diskUsable = false;
            m_segments.clear();
            m_diskBytes = m_diskSamples = m_diskPackets = 0;
            closeFd(m_lockFd);
            return failure;
        }
        closeHeadIfDone();
    }
    return "";
}

bool PacketStore::openHead() {
    closeFd(m_headFd);
    m_headFd = openInStore(segmentPath(m_segments.front().number), O_RDONLY);
    m_headNumber = m_segments.front().number;
    return m_headFd >= 0;
}

bool PacketStore::readHeader(int fd, uint64_t offset, uint64_t fileSize, RecordHeader& header) {
    char bytes[HEADER_BYTES];
    if (fileSize < offset + HEADER_BYTES || !readAll(fd, offset, bytes, HEADER_BYTES)) return false;
    if (std::memcmp(bytes, MAGIC, 4) != 0) return false;
    std::memcpy(&header.length, bytes + 4, 4);
    std::memcpy(&header.samples, bytes + 8, 4);
    std::memcpy(&header.checksum, bytes + 12, 4);
    std::memcpy(&header.firstTimestamp, bytes + 16, 8);
    return fileSize - offset - HEADER_BYTES >= header.length;
}

// Counts the whole records from `from` on. What follows the last whole record is the remains
// of a write that did not finish: the last segment is cut back to its whole records, an earlier
// one is read up to there.
void PacketStore::scanSegment(Segment& segment, uint64_t from, bool last, StoreLoss& damaged) {
    const std::string path = segmentPath(segment.number);
    const int fd = openInStore(path, last ? O_RDWR : O_RDONLY);
    if (fd < 0) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    const auto fileSize = static_cast<uint64_t>(info.st_size);
    uint64_t offset = from;
    RecordHeader header;
    while (offset < fileSize && readHeader(fd, offset, fileSize, header)) {
        m_diskBytes += HEADER_BYTES + header.length;
        m_diskSamples += header.samples;
        ++m_diskPackets;
        offset += HEADER_BYTES + header.length;
    }
    if (offset < fileSize) {
        addLoss(damaged, 0, "an incomplete record at the end of " + path);
        if (last && ::ftruncate(fd, static_cast<off_t>(offset)) != 0) {
            damaged.reason += " could not be cut off";
        }
    }
    segment.size = std::min(offset, fileSize);
    ::close(fd);
}

bool PacketStore::onDisk() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_diskUsable;
}

StoreLoss PacketStore::push(StoredPacket packet, bool durable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    StoreLoss lost;
    m_memoryBytes += packet.bytes();
    m_memorySamples += packet.samples;
    m_memory.push_back(std::move(packet));
    enforceBounds(lost, durable ? 0 : m_options.memoryPackets);
    return lost;
}

// Memory holds the newest packets and disk the older ones, so moving the oldest packet in
// memory to the end of the disk part keeps the order.
void PacketStore::enforceBounds(StoreLoss& lost, size_t memoryPackets) {
    const uint64_t memoryByteBound = m_options.maxBytes / 4;
    if (m_diskUsable) {
        while (!m_memory.empty() &&
               (m_memory.size() > memoryPackets || m_memoryBytes > memoryByteBound)) {
            StoredPacket& oldest = m_memory.front();
            std::string error;
            if (!appendToDisk(oldest, error)) {
                if (m_diskPackets == 0) {
                    ++m_frontGeneration;
                    if (m_frontTaken) m_frontDropped = true;
                }
                addLoss(lost, oldest.samples, "cannot write to the store: " + error);
            }
            m_memoryBytes -= oldest.bytes();
            m_memorySamples -= oldest.samples;
            m_memory.pop_front();
        }
    } else {
        while (m_memory.size() > std::max<size_t>(m_options.memoryPackets, 1)) dropFront(lost);
    }
    while (totalBytes() > m_options.maxBytes && (m_diskPackets > 0 || !m_memory.empty())) {
        dropFront(lost);
    }
}

void PacketStore::dropFront(StoreLoss& lost) {
    if (m_frontTaken) m_frontDropped = true;
    if (m_diskPackets > 0) {
        RecordHeader header;
        const Segment& head = m_segments.front();
        if (!readHeader(m_headFd, m_headOffset, head.size, header)) {
            // Unreadable: give up the rest of this segment.
            m_headOffset = head.size;
            closeHeadIfDone();
            return;
        }
        m_cachedFront.reset();
        addLoss(lost, header.samples, StoreLoss::FULL);
        advanceDiskFront(HEADER_BYTES + header.length, header.samples);
        return;
    }
    if (m_memory.empty()) return;
    ++m_frontGeneration;
    addLoss(lost, m_memory.front().samples, StoreLoss::FULL);
    m_memoryBytes -= m_memory.front().bytes();
    m_memorySamples -= m_memory.front().samples;
    m_memory.pop_front();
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
        m_segments.push_back({number, 0});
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
    const std::string payload = serialize(packet);
    std::string record;
    record.reserve(HEADER_BYTES + payload.size());
    record.append(MAGIC, 4);
    putU32(record, static_cast<uint32_t>(payload.size()));
    putU32(record, packet.samples);
    putU32(record, checksum(payload));
    char timestamp[8];
    std::memcpy(timestamp, &packet.firstTimestamp, 8);
    record.append(timestamp, 8);
    record += payload;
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

// A segment read to its end is removed; the reading moves on to the next.
void PacketStore::closeHeadIfDone() {
    while (!m_segments.empty() && m_headOffset >= m_segments.front().size) {
        const bool last = m_segments.size() == 1;
        closeFd(m_headFd);
        if (last) closeFd(m_tailFd);
        ::unlink(segmentPath(m_segments.front().number).c_str());
        m_segments.pop_front();
        m_headOffset = 0;
        m_cursorDirty = true;
        if (!m_segments.empty() && !openHead()) {
            // Unreadable: what it holds cannot be published.
            m_headOffset = m_segments.front().size;
        }
    }
    if (m_segments.empty()) {
        m_diskBytes = m_diskSamples = m_diskPackets = 0;
        m_headNumber = m_nextSegment;
    }
}

void PacketStore::saveCursor(bool force) {
    if (!m_cursorDirty || !m_diskUsable) return;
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
    while (m_diskPackets > 0) {
        if (m_cachedFront) {
            m_frontTaken = true;
            return m_cachedFront;
        }
        const Segment& head = m_segments.front();
        RecordHeader header;
        if (!readHeader(m_headFd, m_headOffset, head.size, header)) {
            addLoss(damaged, 0, "an unreadable record in " + segmentPath(head.number));
            m_headOffset = head.size;
            m_cursorDirty = true;
            closeHeadIfDone();
            continue;
        }
        std::string payload(header.length, '\0');
        StoredPacket packet;
        packet.samples = header.samples;
        packet.firstTimestamp = header.firstTimestamp;
        if (!readAll(m_headFd, m_headOffset + HEADER_BYTES, payload.data(), payload.size()) ||
            checksum(payload) != header.checksum || !deserialize(payload, packet)) {
            addLoss(damaged, header.samples,
                    "a record that fails its checksum in " + segmentPath(head.number));
            advanceDiskFront(HEADER_BYTES + header.length, header.samples);
            continue;
        }
        m_cachedFront = std::move(packet);
        m_cachedFrontBytes = HEADER_BYTES + header.length;
    }
    if (m_memory.empty()) return std::nullopt;
    m_frontTaken = true;
    return m_memory.front();
}

void PacketStore::popFront() {
    std::lock_guard<std::mutex> lock(m_mutex);
    const bool dropped = m_frontDropped;
    m_frontTaken = m_frontDropped = false;
    if (dropped) return;  // already gone, counted as dropped
    if (m_diskPackets > 0) {
        if (m_cachedFront) {
            const uint32_t samples = m_cachedFront->samples;
            m_cachedFront.reset();
            advanceDiskFront(m_cachedFrontBytes, samples);
            return;
        }
        // The packet handed out was in memory and has moved to disk since.
        RecordHeader header;
        if (readHeader(m_headFd, m_headOffset, m_segments.front().size, header)) {
            advanceDiskFront(HEADER_BYTES + header.length, header.samples);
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
    while (!m_memory.empty()) {
        std::string error;
        if (!appendToDisk(m_memory.front(), error)) {
            if (m_diskPackets == 0) ++m_frontGeneration;
            addLoss(lost, m_memory.front().samples, "cannot write to the store: " + error);
        }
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
