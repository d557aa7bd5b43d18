/*
 * Replaces a file in one step through a temporary sibling named by temporaryFileFor().
 * replaceFileAtomically removes any stale temporary, creates it exclusively, writes and flushes
 * it, then renames it over the target and syncs the target's directory. One helper formats
 * failures into the caller's reason text, with the errno captured at the failing step.
 */
#include "frame/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frame/FileDescriptor.h"
#include "frame/WriteAll.h"

namespace {

// Flushes the directory entry so the rename itself survives a crash. "/srv/a.json" opens "/srv/"
// and a bare "a.json" opens "."; a failed open is ignored because the new file is already in
// place.
void syncDirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) ::fsync(fd.get());
}

// Always returns false, so callers can return its result directly.
bool fail(std::string* reason, const std::string& what, int error) {
    if (reason != nullptr) {
        *reason = what + ": " + std::strerror(error);
    }
    return false;
}

}  // namespace

std::string temporaryFileFor(const std::string& target) { return target + ".tmp"; }

bool replaceFileAtomically(const std::string& target, std::string_view content, std::string* reason,
                           bool* notCreated) {
    const std::string temporary = temporaryFileFor(target);
    if (notCreated != nullptr) {
        *notCreated = false;
    }
    // A left-over temporary file (or anything planted under its name) is removed, not opened:
    // O_EXCL together with O_CREAT never follows a link.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        if (notCreated != nullptr) {
            *notCreated = true;
        }
        return fail(reason, "could not remove " + temporary, errno);
    }
    FileDescriptor fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (!fd.valid()) {
        if (notCreated != nullptr) {
            *notCreated = true;
        }
        return fail(reason, "could not create " + temporary, errno);
    }
    bool ok =
        ::fchmod(fd.get(), 0660) == 0 && writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
    // errno is captured before close() and rename() can overwrite it, so the reason names the step
    // that failed first.
    int error = errno;
    if (fd.close() != 0 && ok) {
        ok = false;
        error = errno;
    }
    // The rename runs only after the data is flushed and the descriptor closed, so the target
    // never names a partly written file.
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return fail(reason, "could not write " + target, error);
    }
    syncDirectoryOf(target);
    return true;
}
