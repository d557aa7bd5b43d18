/*
 * Implements the API's login helpers with OpenSSL and SHAGenerator. Passwords are checked by
 * hashing password plus salt and comparing in constant time. Basic authorization headers are
 * parsed strictly: a case-insensitive "basic" and a space, then canonical base64 whose decoded
 * text is split at its first colon.
 */
#include "api/Credentials.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <vector>

#include "frame/SHAGenerator.h"

namespace restapi {

namespace {

constexpr const char* BASIC_SCHEME = "basic";

// Needs a space right after the scheme and at least one character after that. Only the text is
// lower-cased, so `scheme` must be lower case. Example: "BASIC x" matches, while "Basic" alone and
// "Basicx" do not.
bool startsWithSchemeIgnoringCase(const std::string& text, const std::string& scheme) {
    if (text.size() <= scheme.size() || text[scheme.size()] != ' ') {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) {
            return false;
        }
    }
    return true;
}

bool isBase64Character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
}

// Strict base64: whole groups of four, '=' only as one or two final padding characters.
std::optional<std::string> decodeBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            // '=' may stand only in the last two positions. Any non-'=' after one is refused, so
            // "ab=c" fails.
            if (i + 2 < text.size()) {
                return std::nullopt;
            }
            ++padding;
        } else if (padding > 0 || !isBase64Character(c)) {
            return std::nullopt;
        }
    }
    // EVP_DecodeBlock writes three bytes per group, counting padding positions as zero bytes, so
    // size/4*3 bytes are needed.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
    const int length =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    // The reported length includes the padded bytes, so the padding count is subtracted. Example:
    // a four-character group ending in "==" decodes to length 3 with padding 2, giving 1 byte.
    if (length < 0 || static_cast<size_t>(length) < padding) {
        return std::nullopt;
    }
    return std::string(out.begin(), out.begin() + (length - static_cast<int>(padding)));
}

}  // namespace

// Plain concatenation, so ("ab","c") and ("a","bc") hash the same.
std::string hashAndSalt(const std::string& password, const std::string& salt) {
    return SHAGenerator::sha256_text(password + salt);
}

bool verifyPassword(const std::string& password, const std::string& salt,
                    const std::string& hashedPassword) {
    return equalInConstantTime(hashAndSalt(password, salt), hashedPassword);
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<BasicCredentials> parseBasicAuthorization(const std::string& headerValue) {
    if (!startsWithSchemeIgnoringCase(headerValue, BASIC_SCHEME)) {
        return std::nullopt;
    }
    // Cuts the scheme, then trims spaces on both sides. A value of only spaces after the scheme is
    // refused.
    std::string encoded = headerValue.substr(std::string(BASIC_SCHEME).size());
    const auto first = encoded.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::nullopt;
    }
    encoded = encoded.substr(first, encoded.find_last_not_of(' ') - first + 1);
    const auto decoded = decodeBase64(encoded);
    if (!decoded) {
        return std::nullopt;
    }
    // Splits at the first colon, so a password may contain colons but a user may not. An empty
    // user or password passes.
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace restapi
