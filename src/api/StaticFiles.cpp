/*
 * Serves a file from a mounted folder: serve() strips the URL prefix, turns a folder request into
 * its index.html, splits the rest into components and opens them one by one with openat, starting
 * from a descriptor of the folder. Descriptor owns each open descriptor and closes the previous
 * one as the walk moves down, and on every early return. The final descriptor is checked to be a
 * regular file within MAX_FILE_BYTES, read whole and given a content type from the last
 * component's extension.
 */
#include "api/StaticFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

  private:
    int m_fd;
};

// Empty components are dropped, so "a//b/" gives {"a", "b"} and "" gives none.
std::vector<std::string> componentsOf(const std::string& path) {
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        if (end > start) {
            components.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return components;
}

}  // namespace

StaticFiles::StaticFiles(std::string urlPrefix, std::string folder)
    : m_urlPrefix(std::move(urlPrefix)), m_folder(std::move(folder)) {}

std::string StaticFiles::contentTypeOf(const std::string& fileName) {
    static const std::map<std::string, std::string> TYPES = {
        {"html", "text/html"},      {"htm", "text/html"},         {"css", "text/css"},
        {"js", "text/javascript"},  {"mjs", "text/javascript"},   {"json", "application/json"},
        {"txt", "text/plain"},      {"svg", "image/svg+xml"},     {"png", "image/png"},
        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"ico", "image/x-icon"},    {"webp", "image/webp"},       {"woff", "font/woff"},
        {"woff2", "font/woff2"},    {"map", "application/json"},  {"pdf", "application/pdf"},
        {"xml", "application/xml"}, {"wasm", "application/wasm"},
    };
    // Only the text after the last dot counts and the lookup is case-sensitive: "lib.min.js" is
    // text/javascript, while "LOGO.PNG" and names without a dot are application/octet-stream.
    const size_t dot = fileName.rfind('.');
    if (dot != std::string::npos) {
        const auto it = TYPES.find(fileName.substr(dot + 1));
        if (it != TYPES.end()) {
            return it->second;
        }
    }
    return "application/octet-stream";
}

std::optional<HttpResponse> StaticFiles::serve(const std::string& path) const {
    if (path.compare(0, m_urlPrefix.size(), m_urlPrefix) != 0) {
        return std::nullopt;
    }
    std::string rest = path.substr(m_urlPrefix.size());
    // With prefix "/assets", "/assetsX/a" is refused because the match ends inside a component,
    // while "/assets" itself leaves an empty rest.
    if (!rest.empty() && rest.front() != '/' && m_urlPrefix.back() != '/') {
        return std::nullopt;
    }
    if (rest.empty() || rest.back() == '/') {
        rest += "index.html";
    }
    const std::vector<std::string> components = componentsOf(rest);
    if (components.empty()) {
        return std::nullopt;
    }
    Descriptor current(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        return std::nullopt;
    }
    for (size_t i = 0; i < components.size(); ++i) {
        const std::string& name = components[i];
        if (name == "." || name == "..") {
            return std::nullopt;
        }
        const bool last = i + 1 == components.size();
        // Intermediate components must be directories; the last one is opened non-blocking so a
        // FIFO there cannot stall the open, and fstat below refuses it.
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = ::openat(current.get(), name.c_str(), flags);
        if (next < 0) {
            return std::nullopt;
        }
        current.reset(next);
    }
    struct stat info {};
    if (::fstat(current.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<size_t>(info.st_size) > MAX_FILE_BYTES) {
        return std::nullopt;
    }
    std::string content;
    content.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // Retries on EINTR and stops at end of file or on an error; the resize below keeps only the
    // bytes read, so a file that shrank meanwhile is served short.
    while (done < content.size()) {
        const ssize_t got = ::read(current.get(), content.data() + done, content.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    content.resize(done);
    HttpResponse response;
    response.setContent(std::move(content), contentTypeOf(components.back()));
    return response;
}
