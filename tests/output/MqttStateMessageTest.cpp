#include "output/MqttStateMessage.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>

namespace {

Json::Value parsed(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << ": " << errors;
    return value;
}

}  // namespace

// Subscribers parse these messages: every one is valid JSON whatever the version text holds.
TEST(MqttStateMessage, TheThreeStatesAsJson) {
    const std::string version = "1.2 \"rc\\1\"";
    const Json::Value online = parsed(mqttstate::online(1718179200123, version));
    EXPECT_EQ(online["state"], "online");
    EXPECT_EQ(online["since"].asInt64(), 1718179200123);
    EXPECT_EQ(online["version"], version);
    EXPECT_EQ(online.size(), 3u);

    const Json::Value stopped = parsed(mqttstate::stopped(1718179260000, version));
    EXPECT_EQ(stopped["state"], "offline");
    EXPECT_EQ(stopped["since"].asInt64(), 1718179260000);
    EXPECT_EQ(stopped["reason"], "stopped");
    EXPECT_EQ(stopped["version"], version);

    const Json::Value lost = parsed(mqttstate::lost(version));
    EXPECT_EQ(lost["state"], "offline");
    EXPECT_EQ(lost["reason"], "connection lost");
    EXPECT_FALSE(lost.isMember("since"));
    EXPECT_EQ(lost["version"], version);
}
