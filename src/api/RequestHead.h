#pragma once

#include <optional>
#include <string>
#include <string_view>

// Parsers for the parts of a request head that the API reads itself: the target's path and
// query, cookies, and the origin a browser names. Nothing here touches a socket or a file.
namespace restapi {

// "%41" → "A"; "+" stays "+" in a path. Nothing for a bad escape or a decoded NUL.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

struct RequestTarget {
    std::string path;   // decoded
    std::string query;  // as sent, without "?"
};
// Origin-form targets only ("/path?query"); nothing for anything else or a bad escape.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

// The decoded value of the first parameter of that name in a query ("a=1&b=x%20y"); nothing
// when absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// The value of the cookie of that name in a "Cookie" header ("a=1; name=value; b=2"); "" when
// absent.
std::string cookieValue(std::string_view cookieHeader, std::string_view name);

// The origin of this server as a browser names it: "http://" or "https://" followed by the
// Host header's value, lower-cased. "" when the host is empty or holds characters no host has.
std::string ownOrigin(std::string_view host, bool tls);

// True when a browser request with these headers may change state: no Origin or one equal to
// the server's own origin, and no Sec-Fetch-Site or one of "same-origin" and "none".
bool isSameOriginRequest(std::string_view origin, std::string_view secFetchSite,
                         std::string_view host, bool tls);

// True for "application/json" with or without parameters, in any case.
bool isJsonContentType(std::string_view contentType);

}  // namespace restapi
