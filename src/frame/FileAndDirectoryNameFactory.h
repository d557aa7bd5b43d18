#pragma once

#include <spdlog/common.h>

#include <functional>
#include <string>
#include <vector>

// The single place that knows where the service keeps its files. Every directory derives from
// the base directory, the application name and the instance suffix.
//
// Installed layout: the executable lies below <installed base>apps (normally /var/vesk/apps)
// and the base is the installed base. Development layout: the base is "devFiles" two levels
// above the executable's directory. Directory strings end with "/".
class FileAndDirectoryNameFactory {
  public:
    static constexpr const char* DEFAULT_INSTALLED_BASE = "/var/vesk/";
    static constexpr const char* DEFAULT_APP_NAME = "vantrel";

    // The application name with the instance suffix once it is set ("vantrel", "vantrel-2").
    static std::string getApplicationName();
    // Appends the instance suffix ("" or "-" and the instance name); called once, before the
    // first name is resolved.
    static void setAppSuffix(const std::string& suffix);

    // Directory of the running executable (from /proc/self/exe), cached once read.
    static std::string getExecutionPath();

    // Pins the layout to another executable directory and installed base and forgets every
    // cached path and the instance suffix; lets tests exercise both layouts anywhere.
    static void useLayoutRoots(const std::string& executionPath,
                               const std::string& installedBase = DEFAULT_INSTALLED_BASE);

    static bool isInstalledLayout();

    static std::string baseDirectory();
    static std::string baseDirectoryForApps();
    static std::string baseDirectoryForHelper();
    static std::string baseDirectoryForUI();
    static std::string baseDirectoryForFileImport();
    static std::string baseDirectoryForSettings();
    static std::string baseDirectoryForLogs();
    // The instance's own service-log directory: its PID file lies here.
    static std::string baseDirectoryForServiceLogs();
    // The service-log directory of the base application name, created when missing: every
    // instance writes its lines into the one service log there.
    static std::string sharedServiceLogDirectory();
    static std::string baseDirectoryForMeasuringLogs();
    // The OPC UA certificate store: <base>pki/<application name>/, created with its folders
    // own/certs, own/private, trusted/certs, issuers/certs and rejected/certs (rwxrwx---).
    static std::string baseDirectoryForPki();
    static std::string getHelperFolderPath();
    static std::string getTemplateFolderPath();

    // Messages of the layout code go to the reporter. The service log sets it once it exists;
    // until then (the log itself resolves the layout while it is built) messages are written to
    // standard error and kept, and the reporter receives the kept ones when it is set.
    using Reporter = std::function<void(spdlog::level::level_enum, const std::string&)>;
    static void setReporter(Reporter reporter);

    // Creates the parent of the path (the directory itself for a string ending in "/") with
    // mode rwxrwx---; true when it exists afterwards. Throws on file-system errors.
    static bool ensureParentDirectoryExists(const std::string& path);
    // Mode rw-rw---- (owner and group: the group shares the service's files). Never follows a
    // symbolic link; throws on file-system errors.
    static void setFilePermissions(const std::string& path);

    // Makes sure the path is a directory of its own: a symbolic link in its place is removed
    // (never followed), a missing directory is created with mode rwxrwx---. False, reported,
    // when anything else is in the way or the directory cannot be created.
    static bool ensureOwnDirectory(const std::string& path);

    // Creates or truncates the target (never through a symbolic link) with mode rw-rw----. A
    // source that is a symbolic link is not read, and the target is then left alone.
    static void copyFile(const std::string& source, const std::string& target);
    static void cleanDirContent(const std::string& path);
    // Copies the regular files and folders below the source into the target folder (made with
    // ensureOwnDirectory), keeping files the target already holds. No symbolic link is followed:
    // one in the source (the source itself included) is skipped with a warning, one at the
    // target where a file or folder goes is removed first.
    static bool copyContentOfDirectory(const std::string& source, const std::string& target);
    static std::vector<std::string> getFilenamesInDirectory(const std::string& path);
};
