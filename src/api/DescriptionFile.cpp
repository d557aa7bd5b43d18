/*
 * Reads description.json with readWholeFile and replaces it with replaceFileAtomically, logging
 * which stage failed.
 */
#include "api/DescriptionFile.h"

#include "api/ApiLog.h"
#include "api/WholeFile.h"
#include "frame/AtomicFile.h"

DescriptionFile::DescriptionFile(const std::string& settingsDirectory)
    : m_path(settingsDirectory + FILE_NAME) {}

std::string DescriptionFile::read() const { return readWholeFile(m_path); }

bool DescriptionFile::replace(const std::string& text) const {
    bool notCreated = false;
    // `notCreated` separates a failure to create the file beside the target from a failure to
    // write it.
    if (replaceFileAtomically(m_path, text, nullptr, &notCreated)) {
        return true;
    }
    if (notCreated) {
        apilog::error("RestServerThread : Could not create a file beside {}", m_path);
    } else {
        apilog::error("RestServerThread : Could not write {}", m_path);
    }
    return false;
}
