#include "opcua/EndpointUrl.h"

#include <charconv>

#include "opcua/StatusCodeError.h"
#include "opcua/StatusCodes.h"

namespace opcua {

namespace {

constexpr std::string_view SCHEME = "opc.tcp://";

[[noreturn]] void fail(const std::string& url) {
    throw StatusCodeError(status::BadTcpEndpointUrlInvalid, "invalid endpoint url '" + url + "'");
}

}  // namespace

EndpointUrl EndpointUrl::parse(const std::string& url) {
    if (url.compare(0, SCHEME.size(), SCHEME) != 0) fail(url);
    std::string_view rest = std::string_view(url).substr(SCHEME.size());
    rest = rest.substr(0, rest.find('/'));

    EndpointUrl parsed;
    std::string_view portText;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) fail(url);
        parsed.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') fail(url);
            portText = rest.substr(1);
        }
    } else {
        const auto colon = rest.find(':');
        parsed.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
        if (portText.empty() && colon != std::string_view::npos) fail(url);
    }
    if (parsed.host.empty()) fail(url);
    if (!portText.empty()) {
        unsigned port = 0;
        const auto [end, error] =
            std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (error != std::errc() || end != portText.data() + portText.size() || port == 0 ||
            port > 65535) {
            fail(url);
        }
        parsed.port = static_cast<uint16_t>(port);
    }
    return parsed;
}

}  // namespace opcua
