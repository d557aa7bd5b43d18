#pragma once

#include <string>

// The name of a source's folder in the packet store. Letters, digits, ".", "-" and "_" of the
// source name stay and anything else (a "/" above all) becomes "_", so no name reaches outside
// the store; a short hash of the exact name follows, so that sources whose names differ only in
// such characters ("Line/1", "Line_1") never share a folder.
class StoreFolderName {
  public:
    static std::string forSource(const std::string& source);
    // The name an earlier version gave the folder: the cleaned name without the hash. A folder
    // of this name found at start holds packets of an earlier run.
    static std::string earlierForm(const std::string& source);
    // The folder that holds the sources' folders, ending in "/": the configured one, taken
    // below the service's data directory when relative, or "<data directory>store/<application>"
    // when none is configured.
    static std::string root(const std::string& configured, const std::string& dataDirectory,
                            const std::string& applicationName);
};
