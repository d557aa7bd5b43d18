#pragma once

#include <cstdint>
#include <string>

namespace opcua {

// The parts of an "opc.tcp://host:port/path" address a connection needs. The port defaults to
// 4840; an IPv6 host is written in brackets ("opc.tcp://[::1]:4840").
struct EndpointUrl {
    std::string host;
    uint16_t port = 4840;

    // Throws StatusCodeError with BadTcpEndpointUrlInvalid for anything else.
    static EndpointUrl parse(const std::string& url);
};

}  // namespace opcua
