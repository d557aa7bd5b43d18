#pragma once

#include <mutex>
#include <string>

// The channel description the API serves and replaces: description.json in the settings
// directory. A replacement is written durably through replaceFileAtomically, so a reader (or the
// service after a crash) sees the old or the new description, never a part of one.
class DescriptionFile {
  public:
    static constexpr const char* FILE_NAME = "description.json";

    // `settingsDirectory` ends with "/".
    explicit DescriptionFile(const std::string& settingsDirectory);

    const std::string& path() const { return m_path; }
    // The stored text; "" when there is no file.
    std::string read() const;
    // Replaces the stored text; false (and logged) when it could not be written, and then the
    // old file stands.
    bool replace(const std::string& text) const;

  private:
    const std::string m_path;
};
