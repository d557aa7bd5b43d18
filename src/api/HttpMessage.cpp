/*
 * Implements the lookups on requests and header setting on responses. Header names match without
 * case through strncasecmp, and query values come from restapi::queryValue.
 */
#include "api/HttpMessage.h"

#include <strings.h>

#include "api/RequestHead.h"

namespace {

bool sameName(std::string_view a, std::string_view b) {
    // Lengths are compared first, so strncasecmp never reads past either view, and a prefix never
    // matches.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [field, value] : headers) {
        if (sameName(field, name)) {
            return value;
        }
    }
    return "";
}

bool HttpRequest::hasHeader(std::string_view name) const {
    for (const auto& field : headers) {
        if (sameName(field.first, name)) {
            return true;
        }
    }
    return false;
}

std::string HttpRequest::queryParameter(std::string_view name) const {
    return restapi::queryValue(query, name).value_or("");
}

// Replaces the value of the first field with that name, keeping its place and its stored spelling.
// Otherwise the field is appended.
void HttpResponse::setHeader(std::string name, std::string value) {
    for (auto& field : headers) {
        if (sameName(field.first, name)) {
            field.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::setContent(std::string text, std::string type) {
    body = std::move(text);
    contentType = std::move(type);
}

// The answer form used for errors and refusals: a status with a plain text body.
HttpResponse HttpResponse::text(int status, std::string text) {
    HttpResponse response;
    response.status = status;
    response.setContent(std::move(text), "text/plain");
    return response;
}
