// Which connection gives way when a bound is reached.
#include "api/ConnectionTable.h"

#include <gtest/gtest.h>

namespace {

struct Connection : Closable {
    bool closed = false;
    void closeSoon() override { closed = true; }
};

HttpServerLimits limits(size_t total, size_t perAddress) {
    HttpServerLimits result;
    result.maxConnections = total;
    result.maxConnectionsPerAddress = perAddress;
    return result;
}

}  // namespace

TEST(ConnectionTable, TheConnectionWaitingLongestForAHeadGivesWayAndBusyOnesNever) {
    ConnectionTable table(limits(3, 2));
    auto first = std::make_shared<Connection>();
    auto second = std::make_shared<Connection>();
    const uint64_t a = table.admit("10.0.0.1");
    const uint64_t b = table.admit("10.0.0.1");
    table.attach(a, first);
    table.attach(b, second);
    table.setWaiting(b, true);
    table.setWaiting(a, true);  // a waits since later than b

    // The address's bound: b has waited longest and gives way.
    const uint64_t c = table.admit("10.0.0.1");
    EXPECT_NE(c, 0u);
    EXPECT_TRUE(second->closed);
    EXPECT_FALSE(first->closed);
    EXPECT_EQ(table.size(), 2u);

    // Both of the address's connections work on requests: a third is refused at once.
    table.setWaiting(a, false);
    EXPECT_EQ(table.admit("10.0.0.1"), 0u);
    EXPECT_FALSE(first->closed);

    // Another address fills the total bound; beyond it, nothing waits, so it is refused.
    EXPECT_NE(table.admit("10.0.0.2"), 0u);
    EXPECT_EQ(table.admit("10.0.0.3"), 0u);
    EXPECT_EQ(table.size(), 3u);

    // Removing a connection makes room again.
    table.remove(a);
    EXPECT_NE(table.admit("10.0.0.3"), 0u);
}
