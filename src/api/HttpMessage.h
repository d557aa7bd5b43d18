#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A request as the API's handlers see it, and the answer they give. The server fills the
// request from what it has read (the head first, then the body); nothing here touches a socket.
struct HttpRequest {
    std::string method;
    // The target as sent ("/api/logs/getServiceLog?count=5").
    std::string target;
    // The target's path, percent-decoded ("/api/status/Self diagnosis").
    std::string path;
    // The target's query without the "?", still encoded.
    std::string query;
    // Header fields in the order received; names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The peer's address as text ("127.0.0.1", "::1").
    std::string clientAddress;
    bool tls = false;

    // The value of the first field of that name (compared without case); "" when none.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
    // The decoded value of a query parameter; "" when absent.
    std::string queryParameter(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The connection ends after this answer (the rest of the request was not read).
    bool close = false;

    void setHeader(std::string name, std::string value);
    void setContent(std::string text, std::string type);
    static HttpResponse text(int status, std::string text);
};
