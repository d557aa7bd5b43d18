#include "output/MqttMessageRenderer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "diagnosis/RuntimeTests.h"
#include "model/ChannelDescription.h"
#include "model/GenericDataDescription.h"
#include "model/VantrelMetaInformation.h"

namespace {

struct Value {
    bool text;
    double number;
    const char* textValue;
};

// The estimate that sizes a packet's channel objects before the first packet counts exactly the
// characters the renderer writes for the sample's values: keys of several lengths, numbers of
// every length, texts that need escaping.
TEST(MqttMessageRendererTest, TheSampleEstimateCountsWhatTheChannelObjectsHold) {
    const std::vector<std::vector<Value>> cases = {
        {{false, 0.5, ""}},
        {{false, 0.1, ""}, {false, -1e-300, ""}, {false, 2499.5, ""}},
        {{false, std::numeric_limits<double>::quiet_NaN(), ""},
         {false, -std::numeric_limits<double>::infinity(), ""},
         {true, 0, "say \"on\"\\\r\n"},
         {true, 0, ""},
         {true, 0, "caf\xe9"}},
    };
    for (const auto& values : cases) {
        const int channels = static_cast<int>(values.size());
        SCOPED_TRACE(channels);
        RuntimeTests diagnosis;
        VantrelMetaInformation registry(&diagnosis);
        registry.addSource("Line1", "", "OPC", 10, "", 0, false);
        GenericDataDescription description(0, &registry);
        DataSample sample(channels);
        for (int c = 0; c < channels; ++c) {
            ChannelDescription channel;
            channel.setChannelKey(std::string(static_cast<size_t>(c + 1), 'k') + "\"");
            description.pushChannel(channel);
            const Value& v = values[static_cast<size_t>(c)];
            if (v.text) {
                sample.setValue(c, v.textValue);
            } else {
                sample.setValue(c, v.number);
            }
        }
        const MqttMessageRenderer renderer("Line1", &description);

        // A packet of one sample: each channel object holds one value, without a separator.
        std::size_t objects = 0;
        for (int c = 0; c < channels; ++c) {
            std::string object;
            ASSERT_TRUE(renderer.channelObject({sample}, c, 1, object));
            objects += object.size();
        }
        EXPECT_EQ(renderer.sampleValueChars(sample),
                  objects - renderer.channelObjectFrameChars() + values.size());
    }
}

}  // namespace
