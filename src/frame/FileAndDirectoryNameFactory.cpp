/*
 * Computes the service's directory layout, creates its folders with mode 0770, and copies files
 * and folders into it without following symbolic links. One process-wide LayoutState, read and
 * written under its mutex, holds the application name, the executable directory, the installed
 * base and the cached base directory. baseDirectory() resolves either the installed base or a
 * devFiles folder beside the executable's tree, and every directory getter appends to that result.
 * Messages go through report(): until setReporter() installs a reporter they go to standard error
 * and are queued, then replayed once. useLayoutRoots() must run before the getters, since it drops
 * the cached base directory.
 */
#include "frame/FileAndDirectoryNameFactory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>

#include "frame/WriteAll.h"

namespace fs = boost::filesystem;

namespace {

// An empty cachedBaseDir means the base is not resolved yet. pending holds messages reported
// before any reporter was set.
struct LayoutState {
    std::mutex mutex;
    std::string appName = FileAndDirectoryNameFactory::DEFAULT_APP_NAME;
    std::string executionPath;
    std::string cachedBaseDir;
    std::string installedBase = FileAndDirectoryNameFactory::DEFAULT_INSTALLED_BASE;
    FileAndDirectoryNameFactory::Reporter reporter;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> pending;
};

constexpr size_t MAX_PENDING_REPORTS = 200;
constexpr mode_t DIRECTORY_MODE = 0770;
constexpr mode_t FILE_MODE = 0660;

// A function-local static is initialized once on first use, even with concurrent first callers, so
// no code touches the layout before it exists.
LayoutState& layout() {
    static LayoutState state;
    return state;
}

// readlink writes no terminator, so at most size − 1 bytes are read and the terminator is added by
// hand. "/opt/x/bin/svc" yields "/opt/x/bin"; a failed read yields "".
std::string readExecutablePath() {
    char buffer[4096];
    const ssize_t len = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (len <= 0) {
        return "";
    }
    buffer[len] = '\0';
    return fs::path(buffer).parent_path().string();
}

// An installed base of "/opt/base/" gives the marker "/opt/base/apps".
std::string installedAppsMarker(const LayoutState& state) { return state.installedBase + "apps"; }

// The reporter is copied under the lock and called outside it, so a reporter that calls back into
// this file does not deadlock. Without a reporter, every text is printed, but only the first 200
// are queued for replay.
void report(spdlog::level::level_enum level, const std::string& text) {
    FileAndDirectoryNameFactory::Reporter reporter;
    {
        std::lock_guard<std::mutex> lock(layout().mutex);
        reporter = layout().reporter;
        if (!reporter) {
            std::cerr << text << std::endl;
            if (layout().pending.size() < MAX_PENDING_REPORTS) {
                layout().pending.emplace_back(level, text);
            }
            return;
        }
    }
    reporter(level, text);
}

// Wraps an errno value in a boost filesystem_error, so callers catch a single exception type for
// both boost and POSIX failures.
[[noreturn]] void throwErrno(const char* what, const std::string& path, int error) {
    throw fs::filesystem_error(what, path,
                               boost::system::error_code(error, boost::system::system_category()));
}

// Sets the nine permission bits exactly (set-id and sticky bits stay). The path is opened
// without following a symbolic link, so a link planted in a shared directory never makes the
// service change the mode of the file it points to.
void setExactMode(const std::string& path, mode_t mode) {
    // O_NONBLOCK keeps the open from waiting on a FIFO. The mode is then changed through the same
    // descriptor that fstat checked, so the object checked is the object changed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // Without read access the owner may still change the mode; make sure it is no link.
        struct stat info {};
        if (error == EACCES && ::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode) &&
            ::chmod(path.c_str(), (info.st_mode & 07000) | mode) == 0) {
            return;
        }
        throwErrno("set permissions", path, error);
    }
    struct stat info {};
    // An existing mode of 04755 with mode 0770 becomes 04770: only the top three bits are kept.
    const int result = ::fstat(fd, &info) == 0 ? ::fchmod(fd, (info.st_mode & 07000) | mode) : -1;
    const int error = errno;
    ::close(fd);
    if (result != 0) {
        throwErrno("set permissions", path, error);
    }
}

// "a//" becomes "a", while "/" stays "/" because the loop keeps at least one character.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Opens a file for reading when it is a regular file, never through a symbolic link; -1 with
// errno set otherwise (ELOOP for a link, EINVAL for a folder, a pipe or a device).
int openRegularForReading(const std::string& path) {
    // The type check runs on the opened descriptor. A FIFO opened without blocking is therefore
    // rejected here instead of stalling the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Retries reads interrupted by a signal. Returns true only on reaching end of file, and false on a
// read or write error.
bool copyContent(int from, int to) {
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(from, block, sizeof(block));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return got == 0;
        }
        if (!writeAll(to, std::string_view(block, static_cast<size_t>(got)))) {
            return false;
        }
    }
}

// Copies a regular file to a target that does not exist yet (O_EXCL never follows a link);
// an empty text or the reason it failed.
std::string copyToNewFile(const std::string& source, const std::string& target) {
    const int in = openRegularForReading(source);
    if (in < 0) {
        return source + ": " + std::strerror(errno);
    }
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return target + ": " + std::strerror(error);
    }
    // The mode is set again because open() applies the process umask to FILE_MODE.
    const bool copied = ::fchmod(out, FILE_MODE) == 0 && copyContent(in, out);
    const int error = errno;
    ::close(in);
    ::close(out);
    return copied ? "" : target + ": " + std::strerror(error);
}

// Removes a symbolic link in place of a file or folder the copy is about to write; the link
// itself goes, what it points to stays untouched. False when a link is there and stays.
bool removeLinkInPlaceOf(const std::string& path) {
    struct stat info {};
    // A missing path, or one that is not a link, counts as success.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
        return true;
    }
    report(spdlog::level::warn,
           fmt::format("FileAndDirectoryNameFactory : {} is a symbolic link; the link is removed "
                       "and not followed",
                       path));
    if (::unlink(path.c_str()) != 0) {
        report(spdlog::level::err,
               fmt::format("FileAndDirectoryNameFactory : the symbolic link {} could not be "
                           "removed ({})",
                           path, std::strerror(errno)));
        return false;
    }
    return true;
}

// Resolves a directory and makes sure it exists, logging (not failing) when it cannot.
std::string ensured(const std::string& dir, const char* operation) {
    bool created = false;
    std::string reason;
    // Each caller passes a path ending in "/", whose parent_path is the directory itself, so the
    // directory, not just its parent, is created. A failure is reported, and the path is still
    // returned.
    try {
        created = FileAndDirectoryNameFactory::ensureParentDirectoryExists(dir);
    } catch (const fs::filesystem_error& e) {
        reason = std::string(": ") + e.code().message();
    }
    if (!created) {
        report(spdlog::level::err,
               fmt::format("FileAndDirectoryNameFactory::{}() : The parent dirctory for {} could "
                           "not be created{}",
                           operation, dir, reason));
    }
    return dir;
}

}  // namespace

std::string FileAndDirectoryNameFactory::getApplicationName() {
    std::lock_guard<std::mutex> lock(layout().mutex);
    return layout().appName;
}

void FileAndDirectoryNameFactory::setReporter(Reporter reporter) {
    std::vector<std::pair<spdlog::level::level_enum, std::string>> pending;
    {
        std::lock_guard<std::mutex> lock(layout().mutex);
        layout().reporter = reporter;
        pending.swap(layout().pending);
    }
    if (reporter) {
        for (const auto& [level, text] : pending) {
            reporter(level, text);
        }
    }
}

void FileAndDirectoryNameFactory::setAppSuffix(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(layout().mutex);
    // The suffix accumulates: two calls with "-a" give DEFAULT_APP_NAME + "-a-a". The cached base
    // directory holds no app name, so it stays valid.
    layout().appName += suffix;
}

std::string FileAndDirectoryNameFactory::getExecutionPath() {
    std::lock_guard<std::mutex> lock(layout().mutex);
    // The path is resolved once and cached. An empty result from a failed readlink is not kept, so
    // the next call retries.
    if (layout().executionPath.empty()) {
        layout().executionPath = readExecutablePath();
    }
    return layout().executionPath;
}

void FileAndDirectoryNameFactory::useLayoutRoots(const std::string& executionPath,
                                                 const std::string& installedBase) {
    std::lock_guard<std::mutex> lock(layout().mutex);
    layout().executionPath = executionPath;
    layout().installedBase = installedBase;
    layout().cachedBaseDir.clear();
    layout().appName = DEFAULT_APP_NAME;
}

bool FileAndDirectoryNameFactory::isInstalledLayout() {
    // getExecutionPath() takes the non-recursive mutex itself, so it has to run before the lock
    // here is taken.
    const std::string exeDir = getExecutionPath();
    std::lock_guard<std::mutex> lock(layout().mutex);
    return exeDir.find(installedAppsMarker(layout())) != std::string::npos;
}

std::string FileAndDirectoryNameFactory::baseDirectory() {
    {
        std::lock_guard<std::mutex> lock(layout().mutex);
        if (!layout().cachedBaseDir.empty()) {
            return layout().cachedBaseDir;
        }
    }
    std::string base;
    if (isInstalledLayout()) {
        std::lock_guard<std::mutex> lock(layout().mutex);
        base = layout().installedBase;
    } else {
        const fs::path exeDir(getExecutionPath());
        // An executable directory of "/opt/x/build/bin" gives "/opt/x/devFiles/".
        base = exeDir.parent_path().parent_path().string() + "/devFiles/";
        try {
            ensureParentDirectoryExists(base);
        } catch (const fs::filesystem_error& e) {
            report(spdlog::level::critical,
                   fmt::format("FileAndDirectoryNameFactory::baseDirectory() : Could not create "
                               "'{}' ({})",
                               base, e.code().message()));
        }
    }
    {
        std::lock_guard<std::mutex> lock(layout().mutex);
        // The base is cached even when creating it failed, so later calls neither retry nor report
        // again. The mode below is set only on this resolving call.
        layout().cachedBaseDir = base;
    }
    try {
        setExactMode(base, DIRECTORY_MODE);
    } catch (const fs::filesystem_error& e) {
        report(spdlog::level::critical,
               fmt::format("FileAndDirectoryNameFactory::baseDirectory() : Could not set "
                           "permissions for path '{}' ({})",
                           base, e.code().message()));
    }
    return base;
}

std::string FileAndDirectoryNameFactory::baseDirectoryForApps() {
    // Only the apps folder itself is created here. The helper, UI and FileImport getters below
    // only append names and create nothing.
    return ensured(baseDirectory() + "apps/" + getApplicationName() + "/", "baseDirectoryForApps");
}

std::string FileAndDirectoryNameFactory::baseDirectoryForHelper() {
    return baseDirectoryForApps() + "helper/";
}

std::string FileAndDirectoryNameFactory::baseDirectoryForUI() {
    return baseDirectoryForHelper() + "UI/";
}

std::string FileAndDirectoryNameFactory::baseDirectoryForFileImport() {
    return baseDirectoryForHelper() + "FileImport/";
}

std::string FileAndDirectoryNameFactory::baseDirectoryForSettings() {
    return ensured(baseDirectory() + "settings/" + getApplicationName() + "/Settings/",
                   "baseDirectoryForSettings");
}

std::string FileAndDirectoryNameFactory::baseDirectoryForLogs() {
    return ensured(baseDirectory() + "logs/", "baseDirectoryForLogs");
}

std::string FileAndDirectoryNameFactory::baseDirectoryForServiceLogs() {
    return ensured(baseDirectoryForLogs() + getApplicationName() + "/ServiceLogs/",
                   "baseDirectoryForServiceLogs");
}

std::string FileAndDirectoryNameFactory::sharedServiceLogDirectory() {
    // Uses DEFAULT_APP_NAME and ignores any suffix, so instances with different suffixes share one
    // folder.
    return ensured(baseDirectoryForLogs() + DEFAULT_APP_NAME + "/ServiceLogs/",
                   "sharedServiceLogDirectory");
}

std::string FileAndDirectoryNameFactory::baseDirectoryForMeasuringLogs() {
    return ensured(baseDirectoryForLogs() + getApplicationName() + "/MeasuringLogs/",
                   "baseDirectoryForMeasuringLogs");
}

std::string FileAndDirectoryNameFactory::baseDirectoryForPki() {
    const std::string root = baseDirectory() + "pki/" + getApplicationName() + "/";
    // Creating each leaf also creates the root and the intermediate "own/", "trusted/" and similar
    // folders, as missing ancestors.
    for (const char* folder :
         {"own/certs/", "own/private/", "trusted/certs/", "issuers/certs/", "rejected/certs/"}) {
        ensured(root + folder, "baseDirectoryForPki");
    }
    return root;
}

std::string FileAndDirectoryNameFactory::getHelperFolderPath() {
    // An executable directory of "/opt/x/bin" gives "/opt/x/helper"; the template folder below
    // follows the same rule.
    return fs::path(getExecutionPath()).parent_path().string() + "/helper";
}

std::string FileAndDirectoryNameFactory::getTemplateFolderPath() {
    return fs::path(getExecutionPath()).parent_path().string() + "/templates";
}

bool FileAndDirectoryNameFactory::ensureParentDirectoryExists(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    if (parent.empty() || fs::exists(parent)) {
        return true;
    }
    // Missing ancestors are collected before creating them, so only newly created folders get 0770
    // and existing ones keep their mode. With "/a" present, the parent "/a/b/c" gives "/a/b/c" and
    // "/a/b". setExactMode throws on failure.
    std::vector<fs::path> missing;
    for (fs::path dir = parent; !dir.empty() && !fs::exists(dir); dir = dir.parent_path()) {
        missing.push_back(dir);
    }
    const bool created = fs::create_directories(parent);
    for (const auto& dir : missing) {
        setExactMode(dir.string(), DIRECTORY_MODE);
    }
    return created;
}

void FileAndDirectoryNameFactory::setFilePermissions(const std::string& path) {
    setExactMode(path, FILE_MODE);
}

void FileAndDirectoryNameFactory::copyFile(const std::string& source, const std::string& target) {
    const int in = openRegularForReading(source);
    // Only a link at the source stops the copy. Other failures to open either file go unreported;
    // the target is still opened and truncated when the source cannot be read.
    if (in < 0 && errno == ELOOP) {
        report(spdlog::level::warn,
               fmt::format("FileAndDirectoryNameFactory::copyFile() : {} is a symbolic link; it "
                           "is not copied",
                           source));
        return;
    }
    // O_NOFOLLOW makes a link at the target fail the open instead of writing through it. FILE_MODE
    // applies only to a new file and is reduced by the umask.
    const int out =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               FILE_MODE);
    if (out >= 0 && in >= 0) {
        copyContent(in, out);
    }
    if (out >= 0) {
        ::close(out);
    }
    if (in >= 0) {
        ::close(in);
    }
}

void FileAndDirectoryNameFactory::cleanDirContent(const std::string& path) {
    boost::system::error_code ec;
    // symlink_status does not follow links, so a link to a directory is refused. A lookup error
    // leaves a status that fails the exists check.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) {
        report(spdlog::level::warn, "directory you are trying to delete is not exist!!");
        return;
    }
    if (!fs::is_directory(status)) {
        report(spdlog::level::err, "FileAndDirectoryNameFactory::cleanDirContent() : " + path +
                                       " is not a directory; nothing was removed");
        return;
    }
    try {
        for (fs::directory_iterator it(path), end; it != end; ++it) {
            // The error_code overload reports each entry's failure and moves on. remove_all
            // deletes a link itself, not its target, and iterator failures are caught below.
            fs::remove_all(it->path(), ec);
            if (ec) {
                report(spdlog::level::err, ec.message());
            }
        }
    } catch (const fs::filesystem_error& e) {
        report(spdlog::level::err, e.what());
    }
}

bool FileAndDirectoryNameFactory::ensureOwnDirectory(const std::string& path) {
    // The trailing slash is dropped because lstat on "dir/" would resolve a link to a directory
    // and hide it.
    const std::string dir = withoutTrailingSlash(path);
    try {
        if (!removeLinkInPlaceOf(dir)) {
            return false;
        }
        const fs::file_status status = fs::symlink_status(dir);
        if (fs::is_directory(status)) {
            report(spdlog::level::info,
                   fmt::format("Destination directory {} already exists.", dir));
            return true;
        }
        if (fs::exists(status)) {
            report(spdlog::level::err,
                   fmt::format("Destination {} is no directory; nothing is copied into it", dir));
            return false;
        }
        ensureParentDirectoryExists(dir);
        if (!fs::create_directory(dir)) {
            report(spdlog::level::err,
                   fmt::format("Unable to create destination directory {} ", dir));
            return false;
        }
        // Only a directory created here gets its mode set; an existing one is left as it is.
        setExactMode(dir, DIRECTORY_MODE);
    } catch (const fs::filesystem_error& e) {
        report(spdlog::level::err, e.what());
        return false;
    }
    return true;
}

bool FileAndDirectoryNameFactory::copyContentOfDirectory(const std::string& source,
                                                         const std::string& target) {
    const std::string from = withoutTrailingSlash(source);
    const std::string to = withoutTrailingSlash(target);
    try {
        const fs::file_status status = fs::symlink_status(from);
        if (fs::is_symlink(status)) {
            report(spdlog::level::warn,
                   fmt::format("FileAndDirectoryNameFactory::copyContentOfDirectory() : {} is a "
                               "symbolic link; it is not copied",
                               from));
            return false;
        }
        if (!fs::is_directory(status)) {
            report(spdlog::level::err,
                   fmt::format("Source directory {}  does not exist or is not a directory.", from));
            return false;
        }
        // Subfolders are copied depth first. A failed subfolder stops the whole copy with false,
        // while a failed file copy is reported and skipped.
        if (!ensureOwnDirectory(to)) {
            return false;
        }
        for (fs::directory_iterator it(from), end; it != end; ++it) {
            const fs::path& entry = it->path();
            const std::string into = to + "/" + entry.filename().string();
            // The type is read without following links, so links are listed and skipped rather
            // than copied.
            const fs::file_type type = it->symlink_status().type();
            if (type == fs::directory_file) {
                if (!copyContentOfDirectory(entry.string(), into)) {
                    return false;
                }
                continue;
            }
            if (type != fs::regular_file) {
                report(
                    spdlog::level::warn,
                    fmt::format("FileAndDirectoryNameFactory::copyContentOfDirectory() : {} is "
                                "{}; it is not copied",
                                entry.string(),
                                type == fs::symlink_file ? "a symbolic link" : "no regular file"));
                continue;
            }
            if (!removeLinkInPlaceOf(into)) {
                continue;
            }
            // O_EXCL in copyToNewFile refuses an existing file at the target. Files already
            // present are reported with EEXIST and keep their content.
            const std::string failure = copyToNewFile(entry.string(), into);
            if (!failure.empty()) {
                report(spdlog::level::err, fmt::format("error coping file  {} ", failure));
            }
        }
    } catch (const fs::filesystem_error& e) {
        report(spdlog::level::err, e.what());
        return false;
    }
    return true;
}

std::vector<std::string> FileAndDirectoryNameFactory::getFilenamesInDirectory(
    const std::string& path) {
    std::vector<std::string> names;
    try {
        // These checks and it->status() follow links, unlike the rest of this file, so a link to a
        // regular file is listed. Errors go to standard error, not to the reporter.
        if (!fs::exists(path) || !fs::is_directory(path)) {
            std::cerr << "Invalid directory path: " << path << std::endl;
            return names;
        }
        for (fs::directory_iterator it(path), end; it != end; ++it) {
            if (fs::is_regular_file(it->status())) {
                names.push_back(it->path().filename().string());
            }
        }
    } catch (const fs::filesystem_error& e) {
        std::cerr << "Filesystem error: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "General error: " << e.what() << std::endl;
    }
    return names;
}
