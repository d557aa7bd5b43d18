#include "output/MqttClientTrace.h"

#include <gtest/gtest.h>

// Two writers connect at the same time, one to each broker, and a third publishes: each failed
// attempt reads only the lines of its own broker and its own CONNECT.
TEST(MqttClientTrace, AnAttemptReadsTheLinesOfItsOwnBrokerAndClient) {
    MqttClientTrace trace;
    trace.add("20241213 000000.000 3 other -> PUBLISH msgid: 7 qos: 1 retained: 0 rc 0");
    const uint64_t mark = trace.mark();
    trace.add("19700101 000000.000 Connecting to serverURI 127.0.0.1:8883 with MQTT version 4");
    trace.add("20241213 000000.001 SSL handshake started write:unknown:unknown");
    trace.add("19700101 000000.000 Connecting to serverURI broker.test:8884 with MQTT version 5");
    trace.add("20241213 000000.002 SSL alert write:fatal:unknown CA");
    trace.add("19700101 000000.000 Connecting to serverURI 127.0.0.1:8883 with MQTT version 4");
    trace.add("20241213 000000.003 3 writer1_5 -> CONNECT version 4 clean: 1 (0)");
    trace.add("20241213 000000.004 4 writer2_6 -> CONNECT version 4 clean: 1 (0)");
    trace.add("20241213 000000.005 3 writer1_5 <- CONNACK rc: 5");
    trace.add("20241213 000000.006 SSL state connect:SSLv3/TLS write client hello:(NONE)");

    EXPECT_EQ(trace.linesSince(mark, "ssl://127.0.0.1:8883", "writer1_5"),
              (std::vector<std::string>{
                  "19700101 000000.000 Connecting to serverURI 127.0.0.1:8883 with MQTT version 4",
                  "20241213 000000.001 SSL handshake started write:unknown:unknown",
                  "19700101 000000.000 Connecting to serverURI 127.0.0.1:8883 with MQTT version 4",
                  "20241213 000000.003 3 writer1_5 -> CONNECT version 4 clean: 1 (0)",
                  "20241213 000000.005 3 writer1_5 <- CONNACK rc: 5"}));
    EXPECT_EQ(
        trace.linesSince(mark, "mqtts://broker.test:8884", "writer3_7"),
        (std::vector<std::string>{
            "19700101 000000.000 Connecting to serverURI broker.test:8884 with MQTT version 5",
            "20241213 000000.002 SSL alert write:fatal:unknown CA"}));
    // An attempt started later does not see what came before it.
    EXPECT_TRUE(trace.linesSince(trace.mark(), "ssl://127.0.0.1:8883", "writer1_5").empty());
}

// The library traces every packet of a busy writer; what is kept stays bounded and the lines
// of an attempt survive the traffic.
TEST(MqttClientTrace, PublishTrafficIsNotKept) {
    MqttClientTrace trace;
    const uint64_t mark = trace.mark();
    trace.add("19700101 000000.000 Connecting to serverURI 127.0.0.1:8883 with MQTT version 4");
    for (int i = 0; i < 10000; ++i) {
        trace.add("20241213 000000.000 3 busy -> PUBLISH msgid: 1 qos: 1 retained: 0 rc 0");
        trace.add("20241213 000000.000 3 busy <- PUBACK msgid: 1");
    }
    trace.add("20241213 000000.000 SSL alert write:fatal:certificate expired");
    EXPECT_EQ(trace.linesSince(mark, "ssl://127.0.0.1:8883", "w").size(), 2u);
    EXPECT_EQ(trace.mark(), mark + 2);
}
