#include "api/RequestHead.h"

#include <algorithm>
#include <cctype>

namespace restapi {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string lowered(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            const int high = hexValue(text[i + 1]);
            const int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            c = static_cast<char>(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        if (c == '\0') {
            return std::nullopt;
        }
        result.push_back(c);
    }
    return result;
}

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') {
        return std::nullopt;
    }
    const size_t mark = target.find('?');
    const std::string_view rawPath = target.substr(0, mark);
    auto path = percentDecode(rawPath);
    if (!path) {
        return std::nullopt;
    }
    RequestTarget result;
    result.path = std::move(*path);
    if (mark != std::string_view::npos) {
        result.query = std::string(target.substr(mark + 1));
    }
    return result;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view pair = query.substr(start, end - start);
        const size_t equals = pair.find('=');
        const auto key = percentDecode(pair.substr(0, equals), true);
        if (key && *key == name) {
            if (equals == std::string_view::npos) {
                return std::string();
            }
            auto value = percentDecode(pair.substr(equals + 1), true);
            if (value) {
                return value;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string cookieValue(std::string_view cookieHeader, std::string_view name) {
    size_t start = 0;
    while (start < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', start);
        if (end == std::string_view::npos) {
            end = cookieHeader.size();
        }
        const std::string_view pair = trimmed(cookieHeader.substr(start, end - start));
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && trimmed(pair.substr(0, equals)) == name) {
            return std::string(trimmed(pair.substr(equals + 1)));
        }
        start = end + 1;
    }
    return "";
}

std::string ownOrigin(std::string_view host, bool tls) {
    host = trimmed(host);
    if (host.empty()) {
        return "";
    }
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' ||
              c == '_')) {
            return "";
        }
    }
    return (tls ? "https://" : "http://") + lowered(host);
}

bool isSameOriginRequest(std::string_view origin, std::string_view secFetchSite,
                         std::string_view host, bool tls) {
    secFetchSite = trimmed(secFetchSite);
    if (!secFetchSite.empty()) {
        const std::string site = lowered(secFetchSite);
        if (site != "same-origin" && site != "none") {
            return false;
        }
    }
    origin = trimmed(origin);
    if (origin.empty()) {
        return true;
    }
    const std::string own = ownOrigin(host, tls);
    return !own.empty() && lowered(origin) == own;
}

bool isJsonContentType(std::string_view contentType) {
    const std::string_view type = trimmed(contentType.substr(0, contentType.find(';')));
    return lowered(type) == "application/json";
}

}  // namespace restapi
