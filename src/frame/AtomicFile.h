#pragma once

#include <string>
#include <string_view>

// Replaces a file as a whole: the content goes to "<target>.tmp" (created afresh, never
// through a symbolic link, mode rw-rw----), is flushed to disk and renamed over the target, so
// a crash at any moment leaves the old or the new file, never a truncated one. Returns false
// and fills the reason when any step fails; the temporary file is then removed. `notCreated`
// tells whether the failure was that the temporary file could not be created at all (a
// directory without write access), as opposed to a failed write or rename.
bool replaceFileAtomically(const std::string& target, std::string_view content,
                           std::string* reason = nullptr, bool* notCreated = nullptr);

// The temporary name used by replaceFileAtomically for the target.
std::string temporaryFileFor(const std::string& target);
