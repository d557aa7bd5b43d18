#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame/FileDescriptor.h"
#include "output/StoreLoss.h"

// The folder of a packet store and the files in it beside the records: the lock that keeps a
// second process out, the names of the segment files, and the cursor that says where the
// reading had reached. Every file is opened without following a symbolic link: a link planted in
// the folder never makes the store read, create or truncate a file elsewhere.
class StoreFolder {
  public:
    static constexpr mode_t FOLDER_MODE = 0770;
    static constexpr mode_t FILE_MODE = 0660;

    explicit StoreFolder(std::string directory) : m_directory(std::move(directory)) {}

    const std::string& directory() const { return m_directory; }
    std::string segmentPath(uint64_t number) const;

    // Creates the folder (and the folders above it that are missing) with mode rwxrwx---; an
    // error text when it cannot be created.
    std::string create() const;
    // Takes the lock. A folder that cannot be written is still read: `writable` then turns false
    // and `warnings` says what that means. An error text when the folder cannot be used at all.
    std::string lock(bool& writable, std::vector<std::string>& warnings);
    // Gives the lock up.
    void unlock() { m_lock.close(); }

    // The numbers of the segment files, in ascending order, and the highest number any entry
    // under a segment's name carries: a link or anything else but a regular file is left alone
    // (and reported in `damaged`), but its number is not used again.
    std::string listSegments(std::vector<uint64_t>& numbers, uint64_t& highestName,
                             StoreLoss& damaged) const;

    // The segment and offset the reading had reached; false when there is no readable cursor.
    bool readCursor(uint64_t& segment, uint64_t& offset, StoreLoss& damaged) const;
    // Replaces the cursor as a whole, durably.
    bool writeCursor(uint64_t segment, uint64_t offset) const;

    // Whether the folder takes a write of `bytes` now: a probe file, written and removed.
    bool probeWrite(size_t bytes) const;

    static FileDescriptor openFile(const std::string& path, int flags, mode_t mode = 0);

  private:
    std::string m_directory;
    FileDescriptor m_lock;
};
