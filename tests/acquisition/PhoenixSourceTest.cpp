#include "acquisition/PhoenixSource.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "acquisition/DummySource.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/DataDescription.h"
#include "model/DataSample.h"
#include "support/ServiceLogText.h"
#include "support/TempDir.h"

namespace {

using testsupport::serviceLog;

Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors;
    return value;
}

std::string terminal(const std::string& name, const std::string& extra = "") {
    return R"({"name": ")" + name + R"(", "unit": "bar", "type": "double", "axis": "X",
               "address": "a-)" +
           name + R"(", "source": "plc", "terminalDescription": "d",
               "maxValue": 10, "minValue": -10, "conversionFactor": 2, "offset": 0.5)" +
           extra + "}";
}

std::string settingsWithModules(const std::string& modules) {
    return R"({"sources": {"phoenixSources": {"module": [)" + modules + "]}}}";
}

const std::string TWO_MODULES =
    settingsWithModules(R"({"name": "in", "terminal": [)" + terminal("t0") + "," + terminal("t1") +
                        "," + terminal("t2") + R"(]}, {"name": "out", "terminal": [)" +
                        terminal("t3") + "," + terminal("t4") + "]}");

// A module-based source over its own description and shutdown engine.
class ModuleSourceTest : public testing::Test {
  protected:
    template <typename Source = PhoenixSource>
    std::unique_ptr<Source> initialised(const std::string& settings) {
        auto source = std::make_unique<Source>(
            ModuleSourceEnvironment{&description, parse(settings), &shutdown});
        source->HWInit();
        return source;
    }

    DataDescription description;
    ShutdownEngine shutdown;
};

}  // namespace

TEST_F(ModuleSourceTest, TerminalsOfAllModulesBecomeChannelsInModuleOrder) {
    auto source = initialised(TWO_MODULES);
    EXPECT_EQ(source->getModulesCount(), 2);
    EXPECT_EQ(source->getTotalTerminalsCount(), 5);
    ASSERT_EQ(description.getNummberOfChannels(), 5);
    const int modules[] = {0, 0, 0, 1, 1};
    const int terminals[] = {0, 1, 2, 0, 1};
    for (int c = 0; c < 5; ++c) {
        const ChannelDescription channel = description.getChannelAt(c);
        EXPECT_EQ(channel.getModuleIdx(), modules[c]) << c;
        EXPECT_EQ(channel.getTerminalIdx(), terminals[c]) << c;
        EXPECT_EQ(channel.getChannelName(), "t" + std::to_string(c));
        EXPECT_EQ(channel.getChannelAddress(), "a-t" + std::to_string(c));
    }
    const ChannelDescription first = description.getChannelAt(0);
    EXPECT_EQ(first.getChannelUnit(), "bar");
    EXPECT_EQ(first.getChannelType(), "double");
    EXPECT_EQ(first.getChannelAxis(), "X");
    EXPECT_EQ(first.getChannelSource(), "plc");
    EXPECT_EQ(first.getChannelDescription(), "d");
    EXPECT_FLOAT_EQ(first.getChannelMaxVal(), 10.0f);
    EXPECT_FLOAT_EQ(first.getChannelMinVal(), -10.0f);
    EXPECT_FLOAT_EQ(first.getChannelConversionFactor(), 2.0f);
    EXPECT_FLOAT_EQ(first.getChannelOffset(), 0.5f);
    EXPECT_EQ(source->conversionFactors(), std::vector<float>(5, 2.0f));
    EXPECT_EQ(source->offsets(), std::vector<float>(5, 0.5f));
    EXPECT_EQ(description.triggerChannel(), PhoenixSource::TRIGGER_CHANNEL);
    EXPECT_EQ(source->getModuleAt(1).m_moduleName, "out");
    EXPECT_EQ(source->getModuleAt(1).m_terminalsCount, 2);
    EXPECT_FALSE(shutdown.inShutdown());
}

TEST_F(ModuleSourceTest, InitialisingAgainRebuildsTheDescription) {
    auto source = initialised(TWO_MODULES);
    source->HWInit();
    EXPECT_EQ(description.getNummberOfChannels(), 5);
    EXPECT_EQ(source->getModulesCount(), 2);
}

TEST_F(ModuleSourceTest, FewerThanFiveChannelsMakeTheFirstTheTrigger) {
    const size_t logStart = serviceLog().size();
    initialised(settingsWithModules(R"({"name": "m", "terminal": [)" + terminal("a") + "," +
                                    terminal("b") + "," + terminal("c") + "]}"));
    EXPECT_EQ(description.getNummberOfChannels(), 3);
    EXPECT_EQ(description.triggerChannel(), 0);
    EXPECT_NE(serviceLog().find("Illegal index 4 of signal when setting trigger", logStart),
              std::string::npos);
}

TEST_F(ModuleSourceTest, NumbersOfATerminal) {
    struct Case {
        const char* maxValue;  // JSON text of the member, empty for none
        float expected;
        bool logged;
    };
    const Case cases[] = {
        {"12.5", 12.5f, false}, {"\"12.5\"", 12.5f, false}, {"\" 7 \"", 7.0f, false},
        {"true", 0.0f, true},   {"\"high\"", 0.0f, true},   {"\"3 bar\"", 0.0f, true},
        {"null", 0.0f, true},   {"", 0.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxValue);
        const std::string member =
            *c.maxValue == '\0' ? "" : std::string(R"("maxValue": )") + c.maxValue + ",";
        const size_t logStart = serviceLog().size();
        initialised(settingsWithModules(R"({"name": "m", "terminal": [{"name": "t", )" + member +
                                        R"( "minValue": "-1", "offset": 3}]})"));
        const std::string log = serviceLog().substr(logStart);
        EXPECT_FLOAT_EQ(description.getChannelAt(0).getChannelMaxVal(), c.expected);
        EXPECT_EQ(log.find("maxvalue missisng") != std::string::npos, c.logged);
        EXPECT_FLOAT_EQ(description.getChannelAt(0).getChannelMinVal(), -1.0f);
        EXPECT_FLOAT_EQ(description.getChannelAt(0).getChannelOffset(), 3.0f);
        // A missing conversion factor is logged and leaves the value unscaled.
        EXPECT_NE(log.find("conversionFactor missisng"), std::string::npos);
        EXPECT_FLOAT_EQ(description.getChannelAt(0).getChannelConversionFactor(), 1.0f);
    }
}

TEST_F(ModuleSourceTest, NoModuleNodeGivesAnEmptyLayout) {
    for (const char* settings : {"{}", R"({"sources": {"phoenixSources": {}}})"}) {
        SCOPED_TRACE(settings);
        auto source = initialised(settings);
        EXPECT_EQ(source->getModulesCount(), 0);
        EXPECT_EQ(source->getTotalTerminalsCount(), 0);
        EXPECT_EQ(description.getNummberOfChannels(), 0);
        EXPECT_EQ(source->getModuleAt(0).m_terminalsCount, 0);
    }
    EXPECT_FALSE(shutdown.inShutdown());
}

TEST_F(ModuleSourceTest, MalformedModuleLayoutEndsTheServiceAsAFailure) {
    struct Case {
        std::string settings;
        int channels;  // from the modules read before the error
    };
    const Case cases[] = {
        {R"({"sources": {"phoenixSources": "none"}})", 0},
        {R"({"sources": {"phoenixSources": {"module": {"name": "m"}}}})", 0},
        {settingsWithModules(R"({"name": "m", "terminal": [)" + terminal("a") + "]}, 5"), 1},
        {settingsWithModules(R"({"name": ["m"], "terminal": []})"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ShutdownEngine engine;
        const size_t logStart = serviceLog().size();
        PhoenixSource source(ModuleSourceEnvironment{&description, parse(c.settings), &engine});
        source.HWInit();
        EXPECT_TRUE(engine.inShutdown());
        EXPECT_EQ(engine.exitStatus(), 1);
        EXPECT_NE(serviceLog().find("ERROR in XML modules Configuration..", logStart),
                  std::string::npos);
        EXPECT_EQ(description.getNummberOfChannels(), c.channels);
        EXPECT_EQ(source.getModulesCount(), c.channels);
    }
}

TEST_F(ModuleSourceTest, ModuleSourcesDeliverNoData) {
    auto source = initialised<DummySource>(TWO_MODULES);
    DataSample sample(12);
    sample.fill(7.0);
    EXPECT_EQ(source->read(sample, 0, nullptr, nullptr), DataSource::READ_RESULT_NO_NEW_DATA);
    EXPECT_EQ(source->getReadCount(), 0);
    EXPECT_EQ(sample.getDoubleValue(0), 7.0);
    EXPECT_EQ(description.getNummberOfChannels(), 5);
}

TEST(DummySourceTest, DemoGenerator) {
    struct Case {
        double time;
        double sawtooth;
        double pulse;
    };
    const Case cases[] = {
        {3.25, 0.25, 1.0}, {3.15, 0.15, 0.0}, {0.0, 0.0, 1.0}, {7.95, 0.95, 0.0}, {2.5, 0.5, 0.0},
    };
    DataDescription description;
    DummySource source(ModuleSourceEnvironment{&description, Json::Value(), nullptr});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        DataSample sample(12);
        sample.timeStamp(c.time);
        EXPECT_EQ(source.read(sample), DataSource::READ_RESULT_NEW_DATA);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(sample.getDoubleValue(i), c.sawtooth, 1e-6) << i;
        }
        EXPECT_EQ(sample.getDoubleValue(4), 1.0);
        for (int i = 5; i < 12; ++i) {
            EXPECT_EQ(sample.getDoubleValue(i), c.pulse) << i;
        }
    }
}

TEST(DummySourceTest, ReadCountWrapsAfter10000AndSmallSamplesAreSafe) {
    DataDescription description;
    DummySource source(ModuleSourceEnvironment{&description, Json::Value(), nullptr});
    DataSample sample(3);
    for (int i = 1; i <= 10000; ++i) {
        source.read(sample);
    }
    EXPECT_EQ(sample.getDataSampleReadCount(), 10000);
    EXPECT_NE(source.status().find("\"Sample Number(1-10000)\": \"10000\""), std::string::npos);
    source.read(sample);
    EXPECT_EQ(sample.getDataSampleReadCount(), 1);
    EXPECT_NE(source.status().find("\"Source name\": \"Dummy Source\""), std::string::npos);
}
