#include "acquisition/OpcNodeList.h"

#include <gtest/gtest.h>

namespace {

TEST(OpcNodeListTest, PathsNameNodesAndChannelAddresses) {
    struct Case {
        std::string path;
        std::string node;  // the node id's text form; empty: no node
        std::string address;
    };
    const Case cases[] = {
        {"ns=2;s=Machine.Speed", "ns=2;s=Machine.Speed", "Machine.Speed"},
        {"ns=3;i=1001", "ns=3;i=1001", "ns=3;i=1001"},
        {"i=2258", "i=2258", "i=2258"},
        {"Machine.Speed", "ns=2;s=Machine.Speed", "Machine.Speed"},  // namespace 2 by default
        {"ns=x;i=1", "", "ns=x;i=1"},                                // malformed text form
        {"i=", "", "i="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto node = OpcNodeList::nodeOfPath(c.path);
        EXPECT_EQ(node ? node->toString() : "", c.node);
        EXPECT_EQ(OpcNodeList::channelAddressOf(c.path), c.address);
    }
}

TEST(OpcNodeListTest, ListsThatCannotBeUsedSayWhyAndKeepTheEntriesBefore) {
    struct Case {
        std::string text;
        std::size_t entries;
        bool notJson;
        bool invalid;
    };
    const Case cases[] = {
        {R"([{"key":"A","path":"A"},{"key":"B","path":"B"}])", 2, false, false},
        {"[]", 0, false, false},
        {"", 0, true, false},
        {"[{", 0, true, false},
        {R"({"key":"A"})", 0, false, true},
        {R"([{"key":"A","path":"A"},{"key":"B","min":"low"}])", 1, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const OpcNodeList list = OpcNodeList::parse(c.text);
        EXPECT_EQ(list.entries.size(), c.entries);
        EXPECT_EQ(!list.notJson.empty(), c.notJson);
        EXPECT_EQ(!list.invalid.empty(), c.invalid);
    }
}

}  // namespace
