#pragma once

#include <optional>
#include <string>

// The login of the HTTP API: password hashes, their comparison and the credentials of an HTTP
// Basic authorization header. Stored hashes are compared in constant time.
namespace restapi {

// SHA-256 over the password's bytes followed directly by the salt's bytes, as 64 lower-case
// hexadecimal digits.
std::string hashAndSalt(const std::string& password, const std::string& salt);

// True when hashAndSalt(password, salt) equals hashedPassword exactly.
bool verifyPassword(const std::string& password, const std::string& salt,
                    const std::string& hashedPassword);

// Compares two texts without letting the time taken depend on where they differ (only on
// their lengths).
bool equalInConstantTime(const std::string& a, const std::string& b);

struct BasicCredentials {
    std::string user;
    std::string password;
};

// The user and password of an "Authorization" header value of the form "Basic <base64 of
// user:password>"; nothing when the header is of another scheme or cannot be decoded.
std::optional<BasicCredentials> parseBasicAuthorization(const std::string& headerValue);

}  // namespace restapi
