#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// File steps of the certificate store. None follows a symbolic link: a link stands for nothing,
// it is neither read, listed, written through nor moved.
namespace opcua::pki {

// The content of a regular file of at most maxBytes; nothing for a link, a folder, a device, a
// larger file or a file that cannot be read.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// Names of the regular files directly in the folder, sorted; links and anything else are left
// out. Empty when the folder cannot be read.
std::vector<std::string> regularFileNames(const std::string& folder);

// Replaces the file as a whole: "<path>.tmp" is created afresh with the mode (never wider, not
// even for a moment), written, flushed to disk and renamed over the path; the folder is flushed
// too. False with the reason when a step fails; the temporary file is then removed.
bool writeFileDurably(const std::string& path, std::string_view content, mode_t mode,
                      std::string* reason = nullptr);

// Moves a regular file to a name that is not taken yet (hard link, then unlink of the old name),
// flushing both folders. False when the target exists or a step fails.
bool moveFileNoReplace(const std::string& from, const std::string& to);

// Sets the mode of a regular file to exactly the mode when it differs; false when the file is
// no regular file or the mode cannot be set.
bool ensureMode(const std::string& path, mode_t mode);

// Creates the folder and any missing parent with mode rwxrwx---. Throws std::runtime_error when
// a part of the path is no folder or cannot be made.
void ensureFolder(const std::string& path);

}  // namespace opcua::pki
