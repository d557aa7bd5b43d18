/*
 * Keeps the files of one store folder beside its records: it creates the folder, takes an
 * exclusive flock on its lock file, lists the segment files by their sixteen-digit names, and
 * reads and replaces the cursor. The lock, cursor and probe files are opened through openFile,
 * which adds O_NOFOLLOW and O_CLOEXEC, so a symbolic link as the last part of such a path makes
 * the open fail with ELOOP. The lock stays held as long as m_lock stays open, until unlock.
 */
#include "output/StoreFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>

#include "frame/AtomicFile.h"
#include "frame/WriteAll.h"

namespace fs = std::filesystem;

FileDescriptor StoreFolder::openFile(const std::string& path, int flags, mode_t mode) {
    return FileDescriptor(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::string StoreFolder::segmentPath(uint64_t number) const {
    char name[32];
    // The number is zero-padded to sixteen digits, so segment 42 becomes "0000000000000042.seg";
    // names then sort in number order and match the pattern listSegments looks for.
    std::snprintf(name, sizeof name, "%016llu.seg", static_cast<unsigned long long>(number));
    return m_directory + "/" + name;
}

std::string StoreFolder::create() const {
    std::error_code error;
    const fs::path folder(m_directory);
    if (fs::is_directory(folder, error)) return "";
    std::vector<fs::path> created;
    // The missing folders are recorded, deepest first, before they are created, so only they get
    // FOLDER_MODE and folders that already existed keep their modes; the break stops at the root,
    // whose parent is itself.
    for (fs::path p = folder; !p.empty() && !fs::exists(p, error); p = p.parent_path()) {
        created.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(folder, error);
    if (error) return "cannot create " + folder.string() + ": " + error.message();
    for (const fs::path& p : created) ::chmod(p.c_str(), FOLDER_MODE);
    return "";
}

std::string StoreFolder::lock(bool& writable, std::vector<std::string>& warnings) {
    const fs::path folder(m_directory);
    const std::string lockPath = (folder / "lock").string();
    writable = true;
    m_lock = openFile(lockPath, O_RDWR | O_CREAT, FILE_MODE);
    if (!m_lock.valid() && (errno == EROFS || errno == EACCES || errno == EPERM)) {
        // A folder that cannot be written is still read: what an earlier run left there goes
        // out instead of being stranded.
        const std::string why = std::strerror(errno);
        writable = false;
        m_lock = openFile(lockPath, O_RDONLY);
        // When the lock file is missing and cannot be created, the folder itself is opened so that
        // flock still has a descriptor to lock.
        if (!m_lock.valid() && errno == ENOENT) {
            m_lock = FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        if (m_lock.valid()) {
            warnings.push_back(
                folder.string() + " cannot be written (" + why +
                "): the packets stored there are published but cannot be marked as sent, so "
                "they are published again at the next start; new packets are kept in memory "
                "only");
        }
    }
    if (!m_lock.valid() && errno == ELOOP) {
        return lockPath + " is a symbolic link; the store leaves it alone";
    }
    if (!m_lock.valid()) return "cannot open " + lockPath + ": " + std::strerror(errno);
    // LOCK_NB makes a second process fail at once instead of waiting for the lock.
    if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return folder.string() + " is in use by another process";
    }
    return "";
}

std::string StoreFolder::listSegments(std::vector<uint64_t>& numbers, uint64_t& highestName,
                                      StoreLoss& damaged) const {
    const fs::path folder(m_directory);
    std::error_code error;
    highestName = 0;
    const std::regex segmentName("[0-9]{16}\\.seg");
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!std::regex_match(name, segmentName)) continue;
        // Sixteen digits are at most 9999999999999999, which fits in uint64_t, so stoull cannot
        // overflow here.
        const uint64_t number = std::stoull(name.substr(0, 16));
        // This is taken before the type check, so a link under a segment name still raises
        // highestName.
        highestName = std::max(highestName, number);
        std::error_code typeError;
        if (entry.symlink_status(typeError).type() == fs::file_type::regular) {
            numbers.push_back(number);
        } else {
            // Each such entry counts in `damaged` as one packet of zero samples; only the first
            // reason given is kept.
            damaged.add(0, name + " in " + folder.string() +
                               " is a symbolic link or no regular file; it is left alone");
        }
    }
    if (error) return "cannot list " + folder.string() + ": " + error.message();
    std::sort(numbers.begin(), numbers.end());
    return "";
}

bool StoreFolder::readCursor(uint64_t& segment, uint64_t& offset, StoreLoss& damaged) const {
    const std::string path = (fs::path(m_directory) / "cursor").string();
    // The buffer is zero-filled and read for at most 63 bytes, so the text stays null-terminated
    // for sscanf.
    char text[64] = {};
    {
        // O_NONBLOCK keeps the open from waiting when a FIFO stands in the cursor's place; fstat
        // then turns away anything but a regular file.
        const FileDescriptor fd = openFile(path, O_RDONLY | O_NONBLOCK);
        if (!fd.valid()) {
            if (errno == ELOOP) damaged.add(0, path + " is a symbolic link; it is not read");
            return false;
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::read(fd.get(), text, sizeof text - 1) <= 0) {
            return false;
        }
    }
    unsigned long long segmentRead = 0;
    unsigned long long offsetRead = 0;
    // The cursor is two decimal numbers, as writeCursor writes them (for example "3 4096\n").
    // Anything else counts as no cursor and leaves `segment` and `offset` untouched.
    if (std::sscanf(text, "%llu %llu", &segmentRead, &offsetRead) != 2) return false;
    segment = segmentRead;
    offset = offsetRead;
    return true;
}

bool StoreFolder::writeCursor(uint64_t segment, uint64_t offset) const {
    const std::string cursor = std::to_string(segment) + ' ' + std::to_string(offset) + '\n';
    return replaceFileAtomically(m_directory + "/cursor", cursor);
}

bool StoreFolder::probeWrite(size_t bytes) const {
    const std::string path = m_directory + "/write-probe.tmp";
    FileDescriptor fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, FILE_MODE);
    if (!fd.valid()) return false;
    const std::string block(bytes, '\0');
    // fsync makes the bytes reach the device, so a full folder shows here; the probe file is
    // removed whether or not the write went through.
    const bool written = writeAll(fd.get(), block) && ::fsync(fd.get()) == 0;
    fd.close();
    ::unlink(path.c_str());
    return written;
}
