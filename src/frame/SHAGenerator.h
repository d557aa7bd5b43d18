#pragma once

#include <string>

// SHA-256 of files as lower-case hexadecimal.
class SHAGenerator {
  public:
    static constexpr int ERROR_CANNOT_OPEN = -534;
    static constexpr int ERROR_NO_MEMORY = 12;
    static constexpr size_t DIGEST_TEXT_SIZE = 65;  // 64 hex characters and a NUL

    static SHAGenerator* getInstance();

    // Writes the digest and a terminating NUL into out (at least 65 bytes). Returns 0 on
    // success, ERROR_CANNOT_OPEN (out untouched) or ERROR_NO_MEMORY.
    int sha256_file(const std::string& path, char* out) const;

    // The digest of a text, as 64 lower-case hexadecimal characters.
    static std::string sha256_text(const std::string& text);

    virtual ~SHAGenerator() = default;

  private:
    SHAGenerator() = default;
};
