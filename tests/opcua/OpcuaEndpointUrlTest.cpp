#include <gtest/gtest.h>

#include "opcua/EndpointUrl.h"
#include "opcua/StatusCodeError.h"

using opcua::EndpointUrl;

namespace {

TEST(OpcuaEndpointUrlTest, HostAndPortAreTakenFromTheUrl) {
    struct Case {
        const char* url;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"opc.tcp://127.0.0.1:4841", "127.0.0.1", 4841},
        {"opc.tcp://plc-7:48010/UA/Server", "plc-7", 48010},
        {"opc.tcp://plc-7", "plc-7", 4840},
        {"opc.tcp://plc-7/path:1", "plc-7", 4840},
        {"opc.tcp://[::1]:4842/x", "::1", 4842},
        {"opc.tcp://[fe80::1]", "fe80::1", 4840},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const EndpointUrl url = EndpointUrl::parse(c.url);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
    }
}

TEST(OpcuaEndpointUrlTest, OtherTextIsRefused) {
    for (const char* url :
         {"", "http://host:4840", "opc.tcp://", "opc.tcp://:4840",
          "opc.tcp://host:", "opc.tcp://host:0", "opc.tcp://host:65536", "opc.tcp://host:12ab",
          "opc.tcp://[::1", "opc.tcp://[::1]x", "opc.tcp://user:pw@host:4840"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(EndpointUrl::parse(url), opcua::StatusCodeError);
    }
}

}  // namespace
