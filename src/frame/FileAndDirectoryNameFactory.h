#pragma once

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

    static std::string getApplicationName();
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
    static std::string baseDirectoryForServiceLogs();
    static std::string baseDirectoryForMeasuringLogs();
    static std::string getHelperFolderPath();
    static std::string getTemplateFolderPath();

    // Creates the parent of the path (the directory itself for a string ending in "/") with
    // mode rwxrwxrwx; true when it exists afterwards. Throws on file-system errors.
    static bool ensureParentDirectoryExists(const std::string& path);
    // Mode rwxrw-rw-.
    static void setFilePermissions(const std::string& path);
    // Mode rw-rw----, for files that hold secrets.
    static void setPrivateFilePermissions(const std::string& path);

    static void copyFile(const std::string& source, const std::string& target);
    static void cleanDirContent(const std::string& path);
    static bool copyContentOfDirectory(const std::string& source, const std::string& target);
    static std::vector<std::string> getFilenamesInDirectory(const std::string& path);
};
