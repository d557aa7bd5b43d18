#pragma once

#include <optional>
#include <string>

#include "api/HttpMessage.h"

// The files of a folder served as they lie: the web UI's pages. A request path is looked up one
// component at a time below the folder, and no component may be a symbolic link, "." or "..",
// so nothing outside the folder can be reached, even through a link planted inside it.
// A path ending in "/" names that folder's index.html.
class StaticFiles {
  public:
    static constexpr size_t MAX_FILE_BYTES = 16 * 1024 * 1024;

    // `urlPrefix` is the path the folder is mounted at ("/", "/assets").
    StaticFiles(std::string urlPrefix, std::string folder);

    // The answer for a decoded request path, or nothing when this mount has no regular file
    // there.
    std::optional<HttpResponse> serve(const std::string& path) const;

    // The content type for a file name's extension.
    static std::string contentTypeOf(const std::string& fileName);

  private:
    const std::string m_urlPrefix;
    const std::string m_folder;
};
