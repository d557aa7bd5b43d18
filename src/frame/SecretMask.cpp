#include "frame/SecretMask.h"

#include <algorithm>
#include <cctype>

namespace secretmask {

namespace {

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool hasBlank(std::string_view text) { return std::any_of(text.begin(), text.end(), isBlank); }

// The length of a leading "scheme://" (RFC 3986: a letter, then letters, digits, "+", "-",
// "."), 0 when the text has none.
size_t schemeLength(std::string_view text) {
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text.front())) == 0) {
        return 0;
    }
    size_t i = 1;
    while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) != 0 ||
                               text[i] == '+' || text[i] == '-' || text[i] == '.')) {
        ++i;
    }
    return text.substr(i, 3) == "://" ? i + 3 : 0;
}

}  // namespace

bool isSecretName(std::string_view name) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("passw") != std::string::npos;
}

std::optional<AddressCredentials> splitAddressCredentials(std::string_view text) {
    const size_t scheme = schemeLength(text);
    const std::string_view rest = text.substr(scheme);
    const size_t at = rest.rfind('@');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view userInfo = rest.substr(0, at);
    const std::string_view host = rest.substr(at + 1);
    const size_t colon = userInfo.find(':');
    const std::string_view user = userInfo.substr(0, colon);
    // After a scheme every "@" separates credentials; text without one must look like an
    // address, so that a sentence or a path with an "@" in it is left alone.
    if (scheme == 0 && (hasBlank(user) || user.find('/') != std::string_view::npos ||
                        hasBlank(host) || host.empty())) {
        return std::nullopt;
    }
    AddressCredentials credentials;
    credentials.scheme = text.substr(0, scheme);
    credentials.user = user;
    if (colon != std::string_view::npos) {
        credentials.password = std::string(userInfo.substr(colon + 1));
    }
    credentials.host = host;
    return credentials;
}

std::string maskAddressPassword(std::string_view text) {
    const auto credentials = splitAddressCredentials(text);
    if (!credentials || !credentials->password || credentials->password->empty()) {
        return std::string(text);
    }
    return credentials->scheme + credentials->user + ":" + MASK + "@" + credentials->host;
}

}  // namespace secretmask
