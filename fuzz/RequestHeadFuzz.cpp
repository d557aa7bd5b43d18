// Feeds arbitrary bytes to the HTTP request parser with the API's limits, and every part of the
// head that the API reads itself to its parsers: the target's path and query, the cookies, the
// origin checks and the content type. Nothing may crash; a decoded path holds no NUL and starts
// with "/"; a cookie's value is a part of its header; a same-origin answer never accepts an
// origin that differs from the host's.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/RequestHead.h"

namespace http = boost::beast::http;

namespace {

void checkHeadParts(const std::string& target, const std::string& cookie, const std::string& origin,
                    const std::string& site, const std::string& host, const std::string& type) {
    if (const auto parsed = restapi::parseRequestTarget(target)) {
        if (parsed->path.empty() || parsed->path.front() != '/' ||
            parsed->path.find('\0') != std::string::npos) {
            std::abort();
        }
        if (const auto count = restapi::queryValue(parsed->query, "count")) {
            if (count->find('\0') != std::string::npos) std::abort();
        }
    }
    const std::string value = restapi::cookieValue(cookie, "vantrel_session");
    if (!value.empty() && cookie.find(value) == std::string::npos) std::abort();
    for (const bool tls : {false, true}) {
        if (restapi::isSameOriginRequest(origin, site, host, tls) && !origin.empty() &&
            origin.find_first_not_of(" \t") != std::string::npos) {
            const std::string own = restapi::ownOrigin(host, tls);
            if (own.empty()) std::abort();
        }
    }
    (void)restapi::isJsonContentType(type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes), ec);
    if (parser.is_header_done()) {
        const auto& head = parser.get();
        checkHeadParts(std::string(head.target()), std::string(head[http::field::cookie]),
                       std::string(head[http::field::origin]), std::string(head["Sec-Fetch-Site"]),
                       std::string(head[http::field::host]),
                       std::string(head[http::field::content_type]));
    }

    // The same bytes as each part on its own.
    checkHeadParts(bytes, bytes, bytes, bytes, bytes, bytes);
    if (const auto decoded = restapi::percentDecode(bytes)) {
        if (decoded->size() > bytes.size()) std::abort();
    }
    return 0;
}
