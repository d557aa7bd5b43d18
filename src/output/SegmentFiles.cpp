#include "output/SegmentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "frame/WriteAll.h"

namespace {

constexpr int64_t CURSOR_SAVE_MILLIS = 200;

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

SegmentFiles::SegmentFiles(std::string directory, uint64_t segmentBytes)
    : m_folder(std::move(directory)), m_segmentBytes(segmentBytes) {}

SegmentFiles::~SegmentFiles() { saveCursor(true); }

std::string SegmentFiles::frontPath() const {
    return m_folder.segmentPath(m_segments.front().number);
}

void SegmentFiles::markFrontDamaged() { m_segments.front().damaged = true; }

void SegmentFiles::forgetCountsWhenEmpty() {
    if (m_segments.empty()) m_bytes = m_samples = m_packets = 0;
}

std::string SegmentFiles::open(StoreLoss& damaged) {
    std::string failure = m_folder.create();
    if (failure.empty()) failure = openSegments(damaged);
    if (!failure.empty()) {
        m_front.close();
        m_back.close();
        m_folder.unlock();
        m_segments.clear();
        m_bytes = m_samples = m_packets = 0;
        m_usable = m_writable = false;
    }
    return failure;
}

std::string SegmentFiles::openSegments(StoreLoss& damaged) {
    std::string failure = m_folder.lock(m_writable, m_openingWarnings);
    if (!failure.empty()) return failure;
    std::vector<uint64_t> numbers;
    uint64_t highestName = 0;
    failure = m_folder.listSegments(numbers, highestName, damaged);
    if (!failure.empty()) return failure;

    uint64_t cursorSegment = 0;
    uint64_t cursorOffset = 0;
    const bool haveCursor = m_folder.readCursor(cursorSegment, cursorOffset, damaged);
    const uint64_t start = startOffset(numbers, haveCursor, cursorSegment, cursorOffset);

    FoundDamage found;
    for (uint64_t number : numbers) {
        Segment segment{number, 0, {}, false};
        const bool first = m_segments.empty();
        scanSegment(segment, first ? start : 0, number == numbers.back());
        for (const auto& part : segment.damage) {
            found.emplace_back(m_folder.segmentPath(number), part);
        }
        if (first) m_frontOffset = start;
        m_segments.push_back(std::move(segment));
    }
    reportDamage(std::move(found), damaged);
    m_nextSegment = std::max(cursorSegment, highestName) + 1;
    m_usable = true;
    if (!m_segments.empty()) {
        if (!openFront()) return "cannot read " + frontPath() + ": " + std::strerror(errno);
        closeFrontIfDone();
    }
    if (m_cursorDirty) saveCursor(true);
    return "";
}

// A cursor that does not fit the segments is not trusted: the reading starts at the oldest
// segment and nothing is deleted, so nothing unsent is lost; packets sent before may go out
// again.
uint64_t SegmentFiles::startOffset(const std::vector<uint64_t>& numbers, bool haveCursor,
                                   uint64_t cursorSegment, uint64_t cursorOffset) {
    if (numbers.empty()) return 0;
    uint64_t start = 0;
    std::string inconsistency;
    if (!haveCursor) {
        inconsistency = "is missing or unreadable";
    } else if (cursorSegment > numbers.back()) {
        inconsistency = "points past the last segment";
    } else if (cursorSegment > numbers.front()) {
        inconsistency = "points past segments that are still there";
    } else if (cursorSegment == numbers.front() && cursorOffset > 0) {
        const FileDescriptor fd =
            StoreFolder::openFile(m_folder.segmentPath(cursorSegment), O_RDONLY);
        struct stat info {};
        if (fd.valid() && ::fstat(fd.get(), &info) == 0 &&
            SegmentScan::scan(readerOf(fd.get()), static_cast<uint64_t>(info.st_size), cursorOffset)
                .countFromIsBoundary) {
            start = cursorOffset;
        } else {
            inconsistency = "does not point at the start of a record";
        }
    }
    if (!inconsistency.empty()) {
        std::string cursor = "the cursor of " + m_folder.directory();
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
    return start;
}

// Counts the readable records from `from` on and notes the damaged parts, which the reading
// skips. What follows the last readable record of the last segment is the remains of a write
// that did not finish: that file is cut back to its readable records.
void SegmentFiles::scanSegment(Segment& segment, uint64_t from, bool last) {
    const std::string path = m_folder.segmentPath(segment.number);
    const FileDescriptor fd = StoreFolder::openFile(path, last && m_writable ? O_RDWR : O_RDONLY);
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        // Left where it is, and not read.
        m_openingWarnings.push_back("cannot read " + path + ": " + std::strerror(errno) +
                                    "; it is left alone");
        segment.size = 0;
        segment.damaged = true;
        return;
    }
    const auto fileSize = static_cast<uint64_t>(info.st_size);
    SegmentScan::Result result = SegmentScan::scan(readerOf(fd.get()), fileSize, from);
    m_bytes += result.recordBytes;
    m_samples += result.samples;
    m_packets += result.records;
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
                                (readAll(fd.get(), tail.offset, bytes, available) &&
                                 StoreRecord::parseHeader(bytes, available, header) &&
                                 header.recordBytes() > tail.bytes);
        if (tail.atEnd && tail.offset == result.end && unfinished &&
            ::ftruncate(fd.get(), static_cast<off_t>(result.end)) == 0) {
            segment.size = result.end;
        }
    }
    // Damage the reading still has to pass marks the file to be kept.
    for (const auto& part : segment.damage) {
        if (part.offset < segment.size) segment.damaged = true;
    }
}

void SegmentFiles::reportDamage(FoundDamage found, StoreLoss& damaged) {
    uint64_t damagedBytes = 0;
    uint64_t damagedSamples = 0;
    bool estimated = false;
    for (auto& [path, part] : found) {
        if (!part.samplesKnown && m_packets > 0) {
            // At least one record: even the remains of a header stood for a whole packet.
            const double recordBytes =
                static_cast<double>(m_bytes) / static_cast<double>(m_packets);
            const double records =
                std::max(1.0, std::round(static_cast<double>(part.bytes) / recordBytes));
            part.samples = static_cast<uint64_t>(std::llround(
                records * static_cast<double>(m_samples) / static_cast<double>(m_packets)));
            estimated = true;
        }
        damagedBytes += part.bytes;
        damagedSamples += part.samples;
        m_openingWarnings.push_back(describe(path, part));
    }
    if (found.empty()) return;
    damaged.add(0, "damaged or incomplete records in " + m_folder.directory() + " (" +
                       std::to_string(damagedBytes) + " bytes skipped" +
                       (estimated ? ", samples partly estimated" : "") + ")");
    damaged.packets += found.size() - 1;
    damaged.samples += damagedSamples;
    damaged.bytes += damagedBytes;
}

bool SegmentFiles::openFront() {
    m_front = StoreFolder::openFile(frontPath(), O_RDONLY);
    m_frontNumber = m_segments.front().number;
    return m_front.valid();
}

bool SegmentFiles::readFrontHeader(StoreRecord::Header& header) const {
    if (m_segments.empty() || !m_front.valid()) return false;
    const uint64_t size = m_segments.front().size;
    if (m_frontOffset >= size) return false;
    char bytes[StoreRecord::MAX_HEADER_BYTES];
    const auto available = static_cast<size_t>(
        std::min<uint64_t>(StoreRecord::MAX_HEADER_BYTES, size - m_frontOffset));
    return readAll(m_front.get(), m_frontOffset, bytes, available) &&
           StoreRecord::parseHeader(bytes, available, header) &&
           header.recordBytes() <= size - m_frontOffset;
}

bool SegmentFiles::readFrontContent(const StoreRecord::Header& header, std::string& content) const {
    content.assign(header.length, '\0');
    return readAll(m_front.get(), m_frontOffset + header.headerBytes(), content.data(),
                   content.size());
}

void SegmentFiles::skipDamage() {
    bool moved = true;
    while (moved && !m_segments.empty()) {
        moved = false;
        for (const auto& part : m_segments.front().damage) {
            if (part.offset == m_frontOffset && part.bytes > 0) {
                m_frontOffset += part.bytes;
                m_cursorDirty = true;
                moved = true;
            }
        }
    }
}

void SegmentFiles::resynchronise(StoreLoss& lost) {
    Segment& front = m_segments.front();
    const uint64_t next = m_front.valid() ? SegmentScan::nextRecord(readerOf(m_front.get()),
                                                                    front.size, m_frontOffset + 1)
                                          : front.size;
    lost.add(0, "an unreadable part of " + m_folder.segmentPath(front.number));
    lost.bytes += next - m_frontOffset;
    front.damaged = true;
    m_frontOffset = next;
    m_cursorDirty = true;
    closeFrontIfDone();
}

bool SegmentFiles::append(const StoredPacket& packet, std::string& error) {
    if (m_segments.empty() || !m_back.valid() || m_segments.back().size >= m_segmentBytes) {
        m_back.close();
        const uint64_t number = m_nextSegment++;
        const std::string path = m_folder.segmentPath(number);
        m_back = StoreFolder::openFile(path, O_WRONLY | O_CREAT | O_APPEND, StoreFolder::FILE_MODE);
        if (!m_back.valid()) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        ::fchmod(m_back.get(), StoreFolder::FILE_MODE);
        const bool wasEmpty = m_segments.empty();
        m_segments.push_back({number, 0, {}, false});
        if (wasEmpty) {
            m_frontOffset = 0;
            if (!openFront()) {
                error = path + ": " + std::strerror(errno);
                m_back.close();
                ::unlink(path.c_str());
                m_segments.pop_back();
                return false;
            }
            m_cursorDirty = true;
        }
    }
    const std::string record = StoreRecord::encode(packet);
    Segment& back = m_segments.back();
    if (!writeAll(m_back.get(), record)) {
        error = m_folder.segmentPath(back.number) + ": " + std::strerror(errno);
        if (::ftruncate(m_back.get(), static_cast<off_t>(back.size)) != 0) {
            m_back.close();  // the next record starts a new segment
        }
        return false;
    }
    back.size += record.size();
    m_bytes += record.size();
    m_samples += packet.samples;
    ++m_packets;
    return true;
}

void SegmentFiles::advance(uint64_t recordBytes, uint32_t samples) {
    m_frontOffset += recordBytes;
    m_bytes -= std::min(m_bytes, recordBytes);
    m_samples -= std::min<uint64_t>(m_samples, samples);
    if (m_packets > 0) --m_packets;
    m_cursorDirty = true;
    closeFrontIfDone();
    saveCursor(false);
}

// A segment read to its end is removed, or moved aside when it held damage; the reading moves
// on to the next.
void SegmentFiles::closeFrontIfDone() {
    for (;;) {
        skipDamage();
        if (m_segments.empty() || m_frontOffset < m_segments.front().size) break;
        const bool last = m_segments.size() == 1;
        m_front.close();
        if (last) m_back.close();
        const std::string path = frontPath();
        if (m_writable) {
            if (m_segments.front().damaged) {
                ::rename(path.c_str(), (path + ".damaged").c_str());
            } else {
                ::unlink(path.c_str());
            }
        }
        m_segments.pop_front();
        m_frontOffset = 0;
        m_cursorDirty = true;
        if (!m_segments.empty() && !openFront()) {
            // Unreadable: it stays where it is.
            m_segments.front().damaged = true;
            m_frontOffset = m_segments.front().size;
        }
    }
    if (m_segments.empty()) {
        m_bytes = m_samples = m_packets = 0;
        m_frontNumber = m_nextSegment;
    }
}

void SegmentFiles::persist() {
    if (m_back.valid()) ::fdatasync(m_back.get());
    m_cursorDirty = true;
    saveCursor(true);
}

void SegmentFiles::saveCursor(bool force) {
    if (!m_cursorDirty || !m_usable || !m_writable) return;
    const int64_t now = steadyMillis();
    if (!force && now - m_lastCursorSaveMillis < CURSOR_SAVE_MILLIS) return;
    m_lastCursorSaveMillis = now;
    if (m_folder.writeCursor(m_frontNumber, m_segments.empty() ? 0 : m_frontOffset)) {
        m_cursorDirty = false;
    }
}
