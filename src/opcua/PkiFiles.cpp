/*
 * POSIX file steps for the certificate store that refuse symbolic links and anything that is not a
 * regular file. FileDescriptor closes its descriptor when it leaves scope, so every early return
 * releases it. Writes go to a temporary file that is synced and renamed over the target. Moves use
 * a hard link, so an existing target is never replaced. Both then flush the changed folders
 * through syncFolder.
 */
#include "opcua/PkiFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace opcua::pki {

namespace {

constexpr mode_t FOLDER_MODE = 0770;

// Owns one descriptor, with -1 meaning none. It can be moved but not copied or assigned, so a
// descriptor is handed on only by returning it.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

  private:
    int m_fd;
};

// Opens a regular file without following a link; invalid for anything else.
FileDescriptor openRegular(const std::string& path, int flags) {
    // O_NOFOLLOW makes open fail on a link in the last component. O_NONBLOCK keeps a FIFO or
    // device from blocking the open before fstat rejects it. The check runs on the opened
    // descriptor, so the file tested is the one later used.
    FileDescriptor fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.valid() && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
        return FileDescriptor(-1);
    }
    return fd;
}

// For example, "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the folder entries so that a rename or link survives a crash. Every caller here ignores
// the result.
bool syncFolder(const std::string& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

// Loops because write may take fewer bytes than asked. EINTR is retried, and a zero-byte write
// counts as failure so the loop cannot spin.
bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    const FileDescriptor fd = openRegular(path, O_RDONLY);
    struct stat info {};
    // The size is checked before allocating, so a file over maxBytes is rejected without being
    // read.
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 ||
        static_cast<std::size_t>(info.st_size) > maxBytes) {
        return std::nullopt;
    }
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t got = ::read(fd.get(), content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the file shrank meanwhile
        done += static_cast<std::size_t>(got);
    }
    // Keeps only the bytes actually read. Bytes added after the fstat are not read.
    content.resize(done);
    return content;
}

std::vector<std::string> regularFileNames(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    // fstatat with AT_SYMLINK_NOFOLLOW classifies the entry itself, so links, "." and ".." are all
    // left out.
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    // Sorted because readdir returns entries in no set order; callers get a stable order.
    std::sort(names.begin(), names.end());
    return names;
}

bool writeFileDurably(const std::string& path, std::string_view content, mode_t mode,
                      std::string* reason) {
    const std::string temporary = path + ".tmp";
    const auto failed = [&](const char* step) {
        if (reason) *reason = temporary + ": " + step + " failed (" + std::strerror(errno) + ")";
        ::unlink(temporary.c_str());
        return false;
    };
    ::unlink(temporary.c_str());  // left by a crash; removes a link itself, never its target
    {
        // O_EXCL together with O_NOFOLLOW fails if the temporary name exists in any form, a link
        // included, so the data always goes into a freshly created file.
        const FileDescriptor fd(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid()) {
            if (reason) *reason = temporary + ": create failed (" + std::strerror(errno) + ")";
            return false;
        }
        // The umask may have taken bits away; set exactly the mode asked for.
        if (::fchmod(fd.get(), mode) != 0) return failed("chmod");
        if (!writeAll(fd.get(), content)) return failed("write");
        if (::fsync(fd.get()) != 0) return failed("fsync");
    }
    // On one filesystem, rename replaces the target in one step, so readers see either the old
    // file or the whole new one. On failure, failed() removes the temporary file.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return failed("rename");
    syncFolder(folderOf(path));
    return true;
}

bool moveFileNoReplace(const std::string& from, const std::string& to) {
    struct stat info {};
    if (::lstat(from.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // link fails when `to` exists, so no target is overwritten. The old name is removed only after
    // the new one exists, and the result of that unlink is ignored.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    syncFolder(folderOf(to));
    syncFolder(folderOf(from));
    return true;
}

bool ensureMode(const std::string& path, mode_t mode) {
    const FileDescriptor fd = openRegular(path, O_RDONLY);
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return false;
    // 07777 compares the permission bits together with setuid, setgid and sticky. fchmod runs only
    // when they differ.
    return (info.st_mode & 07777) == mode || ::fchmod(fd.get(), mode) == 0;
}

// Walks the path one component at a time; for example, "/a/b" checks "/a" and then "/a/b". The
// empty prefix of an absolute path is skipped. stat follows links here. A component that exists
// but is no folder makes mkdir fail, which throws.
void ensureFolder(const std::string& path) {
    std::string current;
    std::size_t start = 0;
    while (start < path.size()) {
        const auto slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        current = path.substr(0, end);
        start = end + 1;
        if (current.empty() || current.back() == '/') continue;  // the root, or a doubled slash
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        if (::mkdir(current.c_str(), FOLDER_MODE) != 0) {
            throw std::runtime_error("certificate store: cannot create the folder " + current +
                                     " (" + std::strerror(errno) + ")");
        }
        ::chmod(current.c_str(), FOLDER_MODE);  // the umask may have taken bits away
    }
}

}  // namespace opcua::pki
