#include "frame/FileAndDirectoryNameFactory.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iostream>
#include <mutex>

#include "frame/LoggerUtils.h"

namespace fs = boost::filesystem;

namespace {

struct LayoutState {
    std::mutex mutex;
    std::string appName = FileAndDirectoryNameFactory::DEFAULT_APP_NAME;
    std::string executionPath;
    std::string cachedBaseDir;
    std::string installedBase = FileAndDirectoryNameFactory::DEFAULT_INSTALLED_BASE;
};

LayoutState& layout() {
    static LayoutState state;
    return state;
}

std::string readExecutablePath() {
    char buffer[4096];
    const ssize_t len = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (len <= 0) {
        return "";
    }
    buffer[len] = '\0';
    return fs::path(buffer).parent_path().string();
}

std::string installedAppsMarker(const LayoutState& state) { return state.installedBase + "apps"; }

void setExactMode(const std::string& path, fs::perms mode) {
    fs::permissions(path, fs::remove_perms | fs::all_all);
    fs::permissions(path, fs::add_perms | mode);
}

// Resolves a directory and makes sure it exists, logging (not failing) when it cannot.
std::string ensured(const std::string& dir, const char* operation) {
    if (!FileAndDirectoryNameFactory::ensureParentDirectoryExists(dir)) {
        auto log = LoggerUtils::getInstance()->logger();
        log->error(
            "FileAndDirectoryNameFactory::{}() : The parent dirctory for {} could not be created",
            operation, dir);
        log->flush();
    }
    return dir;
}

}  // namespace

std::string FileAndDirectoryNameFactory::getApplicationName() {
    std::lock_guard<std::mutex> lock(layout().mutex);
    return layout().appName;
}

void FileAndDirectoryNameFactory::setAppSuffix(const std::string& suffix) {
    std::lock_guard<std::mutex> lock(layout().mutex);
    layout().appName += suffix;
}

std::string FileAndDirectoryNameFactory::getExecutionPath() {
    std::lock_guard<std::mutex> lock(layout().mutex);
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
        base = exeDir.parent_path().parent_path().string() + "/devFiles/";
        ensureParentDirectoryExists(base);
    }
    {
        std::lock_guard<std::mutex> lock(layout().mutex);
        layout().cachedBaseDir = base;
    }
    try {
        setExactMode(base, fs::all_all);
    } catch (const fs::filesystem_error&) {
        auto log = LoggerUtils::getInstance()->logger();
        log->critical(
            "FileAndDirectoryNameFactory::baseDirectory() : Could not set permissions for path "
            "'{}'",
            base);
        log->flush();
    }
    return base;
}

std::string FileAndDirectoryNameFactory::baseDirectoryForApps() {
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

std::string FileAndDirectoryNameFactory::baseDirectoryForMeasuringLogs() {
    return ensured(baseDirectoryForLogs() + getApplicationName() + "/MeasuringLogs/",
                   "baseDirectoryForMeasuringLogs");
}

std::string FileAndDirectoryNameFactory::getHelperFolderPath() {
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
    std::vector<fs::path> missing;
    for (fs::path dir = parent; !dir.empty() && !fs::exists(dir); dir = dir.parent_path()) {
        missing.push_back(dir);
    }
    const bool created = fs::create_directories(parent);
    for (const auto& dir : missing) {
        setExactMode(dir.string(), fs::all_all);
    }
    return created;
}

void FileAndDirectoryNameFactory::setFilePermissions(const std::string& path) {
    setExactMode(path, fs::owner_all | fs::group_read | fs::group_write | fs::others_read |
                           fs::others_write);
}

void FileAndDirectoryNameFactory::setPrivateFilePermissions(const std::string& path) {
    setExactMode(path, fs::owner_read | fs::owner_write | fs::group_read | fs::group_write);
}

void FileAndDirectoryNameFactory::copyFile(const std::string& source, const std::string& target) {
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    char block[4096];
    while (in && out) {
        in.read(block, sizeof(block));
        const std::streamsize got = in.gcount();
        if (got <= 0) {
            break;
        }
        out.write(block, got);
    }
}

void FileAndDirectoryNameFactory::cleanDirContent(const std::string& path) {
    auto log = LoggerUtils::getInstance()->logger();
    if (fs::exists(path)) {
        for (fs::directory_iterator it(path), end; it != end; ++it) {
            boost::system::error_code ec;
            fs::remove_all(it->path(), ec);
            if (ec) {
                log->error("{}", ec.message());
            }
        }
    } else {
        log->warn("directory you are trying to delete is not exist!!");
    }
    log->flush();
}

bool FileAndDirectoryNameFactory::copyContentOfDirectory(const std::string& source,
                                                         const std::string& target) {
    auto log = LoggerUtils::getInstance()->logger();
    try {
        if (!fs::exists(source) || !fs::is_directory(source)) {
            log->error("Source directory {}  does not exist or is not a directory.", source);
            log->flush();
            return false;
        }
        if (fs::exists(target)) {
            log->info("Destination directory {} already exists.", target);
        } else if (!fs::create_directory(target)) {
            log->error("Unable to create destination directory {} ", target);
            log->flush();
            return false;
        }
        for (fs::directory_iterator it(source), end; it != end; ++it) {
            const fs::path& entry = it->path();
            if (fs::is_directory(entry)) {
                if (!copyContentOfDirectory(entry.string(),
                                            target + "/" + entry.filename().string())) {
                    return false;
                }
                continue;
            }
            try {
                fs::copy_file(entry, fs::path(target) / entry.filename(), fs::copy_options::none);
            } catch (const fs::filesystem_error& e) {
                log->error("error coping file  {} ", e.what());
            }
        }
    } catch (const fs::filesystem_error& e) {
        log->error("{}", e.what());
        log->flush();
        return false;
    }
    log->flush();
    return true;
}

std::vector<std::string> FileAndDirectoryNameFactory::getFilenamesInDirectory(
    const std::string& path) {
    std::vector<std::string> names;
    try {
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
