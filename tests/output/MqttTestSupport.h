/*
 * Builds the shared setup for MQTT output tests: a registry with one source, a description of that
 * source, samples stamped and filled as the test asks, and a lookup of active self-diagnosis
 * messages. The diagnosis object reads its clock through a lambda over the atomic field, so a test
 * moves time by storing a new value. Member order matters: the clock is declared before the
 * diagnosis that reads it, the diagnosis before the registry that takes its address, and the
 * registry before the description built in the constructor.
 */
#pragma once

#include <json/json.h>

#include <memory>
#include <optional>
#include <sstream>

#include "diagnosis/RuntimeTests.h"
#include "frame/ShutdownEngine.h"
#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"

// An OPC source "Line1" (rate 10) with its description, a self-diagnosis registry on a clock the
// test moves, and a shutdown engine of its own.
class MqttSourceFixture {
  public:
    static constexpr int64_t START_MICROS = 1709294405123456;

    MqttSourceFixture() {
        // The source is registered before the description, which is built for index 0 of this
        // registry.
        registry.addSource("Line1", "", "OPC", 10, "", 0, false);
        description = std::make_shared<GenericDataDescription>(0, &registry);
    }

    static ChannelDescription channel(const std::string& key,
                                      const std::string& path = "Spindle speed") {
        ChannelDescription c(0, 0, 0.0f, 24000.0f, 0.0f);
        c.setChannelKey(key);
        c.setChannelDescription(path);
        c.setChannelType("double");
        c.setChannelAxis("X");
        c.setChannelName("Speed");
        c.setChannelUnit("rpm");
        c.setChannelSource("OPC");
        return c;
    }

    // Every channel gets the same value; the channel count is read from the description at call
    // time, so channels pushed later widen the samples built afterwards.
    DataSample sample(int64_t micros, double value, uint16_t readCount = 0) const {
        DataSample s(description->getNumberOfChannels());
        s.setUnixTimeStamp(micros);
        s.fill(value);
        s.setDataSampleReadCount(readCount);
        return s;
    }

    // The active message with this code, or nothing.
    std::optional<Json::Value> message(int code) {
        // Parses the diagnosis status text as JSON and scans its messages array; the first entry
        // whose code matches is returned.
        Json::Value document;
        std::istringstream(diagnosis.status()) >> document;
        for (const auto& m : document["messages"]) {
            if (m["code"].asInt() == code) {
                return m;
            }
        }
        return std::nullopt;
    }
    bool active(int code) { return message(code).has_value(); }

    std::atomic<int64_t> now{START_MICROS};
    RuntimeTests diagnosis{[this] { return now.load(); }};
    VantrelMetaInformation registry{&diagnosis};
    ShutdownEngine shutdown;
    std::shared_ptr<GenericDataDescription> description;
};
