// Node ids in the standard text form, as operators write them in node lists.
#include <gtest/gtest.h>

#include "opcua/NodeId.h"

using namespace opcua;

namespace {

Guid sampleGuid() {
    Guid guid;
    guid.data1 = 0x72962B91;
    guid.data2 = 0xFA75;
    guid.data3 = 0x4AE6;
    guid.data4 = {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63};
    return guid;
}

TEST(OpcuaNodeIdTextTest, EachIdentifierKindParsesAndPrintsBack) {
    struct Case {
        const char* text;
        NodeId expected;
    };
    const Case cases[] = {
        {"ns=2;s=Machine.Speed", NodeId(2, "Machine.Speed")},
        {"s=Machine.Speed", NodeId(0, "Machine.Speed")},
        {"ns=2;s=a;b=c", NodeId(2, "a;b=c")},  // the identifier runs to the end
        {"i=2258", NodeId(0, 2258u)},
        {"ns=65535;i=4294967295", NodeId(65535, 4294967295u)},
        {"ns=3;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", NodeId::fromGuid(3, sampleGuid())},
        {"ns=1;b=AQID/w==", NodeId::fromByteString(1, std::string("\x01\x02\x03\xFF", 4))},
        {"b=TWFu", NodeId::fromByteString(0, "Man")},
        {"b=TWE=", NodeId::fromByteString(0, "Ma")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = NodeId::parse(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(parsed->toString(), c.text);
    }
    // Lower-case GUID digits are read too; printing uses upper case.
    EXPECT_EQ(NodeId::parse("g=72962b91-fa75-4ae6-8d28-b404dc7daf63"),
              NodeId::fromGuid(0, sampleGuid()));
}

TEST(OpcuaNodeIdTextTest, TextsThatAreNoNodeIdAreRefused) {
    for (const char* text :
         {"", "Machine.Speed", "ns=2", "ns=2;", "ns=;s=x", "ns=x;s=y", "ns=70000;i=1", "ns=2;x=1",
          "ns=2;s=", "i=", "i=-1", "i=12a", "i=4294967296", "g=72962B91",
          "g=72962B91-FA75-4AE6-8D28-B404DC7DAF6Z", "b=", "b=abc", "b=a=bc", "b=ab!c"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(NodeId::parse(text).has_value());
    }
}

TEST(OpcuaNodeIdTextTest, Base64RoundTripsEveryLength) {
    std::string bytes;
    for (int length = 0; length < 12; ++length) {
        const auto decoded = decodeBase64(encodeBase64(bytes));
        ASSERT_TRUE(decoded.has_value()) << length;
        EXPECT_EQ(*decoded, bytes);
        bytes += static_cast<char>(length * 37 + 200);
    }
    EXPECT_EQ(encodeBase64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(encodeBase64("fo"), "Zm8=");
}

}  // namespace
