#pragma once

#include <string>

namespace testsupport {

// A fresh directory below /tmp, removed with everything in it when the object goes away.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "vantrel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
// How often part occurs in text (overlapping occurrences count).
size_t occurrences(const std::string& text, const std::string& part);

}  // namespace testsupport
