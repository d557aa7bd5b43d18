#pragma once

// The status codes and content types the API's routes answer with.
namespace httpstatus {

constexpr int OK = 200;
constexpr int FOUND = 302;
constexpr int BAD_REQUEST = 400;
constexpr int UNAUTHORIZED = 401;
constexpr int FORBIDDEN = 403;
// Sent as such only by routes that name a missing thing; unknown paths are redirected.
constexpr int NOT_FOUND = 404;
constexpr int LENGTH_REQUIRED = 411;
constexpr int UNSUPPORTED_MEDIA_TYPE = 415;
constexpr int TOO_MANY_REQUESTS = 429;
constexpr int SERVER_ERROR = 500;

constexpr const char* JSON_TYPE = "application/json";
constexpr const char* TEXT_TYPE = "text/plain";

}  // namespace httpstatus
