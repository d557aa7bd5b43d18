#include "model/VantrelMetaInformation.h"

#include <gtest/gtest.h>

#include "diagnosis/RuntimeTests.h"
#include "model/GenericDataDescription.h"
#include "model/GenericRingBuffer.h"

namespace {

class RegistryTest : public testing::Test {
  protected:
    void addSources(std::initializer_list<const char*> names) {
        int index = 0;
        for (const char* name : names) {
            registry.addSource(name, "opc.tcp://127.0.0.1:4840", "OPC", 10, "{}", index++, false);
        }
    }

    std::shared_ptr<GenericDataDescription> description(int index) {
        return std::make_shared<GenericDataDescription>(index, &registry);
    }

    std::shared_ptr<GenericRingBuffer> buffer(const std::string& name) {
        return std::make_shared<GenericRingBuffer>(10, name, 0,
                                                   RingBufferEnvironment{&diagnosis, nullptr});
    }

    int64_t now = 1700000000000000;
    RuntimeTests diagnosis{[this] { return now; }};
    VantrelMetaInformation registry{&diagnosis};
};

}  // namespace

TEST_F(RegistryTest, ConfigurationTablesAndRingBufferSize) {
    registry.addSource("Press1", "opc.tcp://a", "OPC", 100, "[\"n\"]", 0, true);
    registry.addSource("Line2", "", "FILEIMPORT", 1, "", 2, false);
    EXPECT_EQ(registry.getSourceCount(), 2);
    EXPECT_EQ(registry.getSource(0), "Press1");
    EXPECT_EQ(registry.getSourceAddress(0), "opc.tcp://a");
    EXPECT_EQ(registry.getSourceType(1), "FILEIMPORT");
    EXPECT_EQ(registry.getsourceNodes(0), "[\"n\"]");
    EXPECT_EQ(registry.getSourceSamplingRate(0), 100);
    EXPECT_TRUE(registry.getAddAxisToChannelValue(0));
    EXPECT_FALSE(registry.getAddAxisToChannelValue(1));
    EXPECT_EQ(registry.getRingBufferSize(), 50000u);
    registry.addSource("Third", "x", "DUMMY", 1, "", 3, false);
    EXPECT_EQ(registry.getRingBufferSize(), 33333u);
}

TEST_F(RegistryTest, SystemStateFollowsTheFlags) {
    EXPECT_TRUE(registry.isSystemStateComplete());  // no sources
    addSources({"a", "b", "c"});
    EXPECT_FALSE(registry.isSystemStateComplete());
    for (int i = 0; i < 3; ++i) {
        registry.setIsSourceConnected(true, i);
    }
    EXPECT_TRUE(registry.isSystemStateComplete());
    registry.setIsSourceConnected(false, 1);
    EXPECT_FALSE(registry.isSystemStateComplete());
    registry.setIsSourceConnected(true, 1);
    registry.addSourceDataDescription(description(2), 2);
    registry.cleanUpDataDescription(2);
    EXPECT_FALSE(registry.getIsSourceConnected(2));
    EXPECT_FALSE(registry.isSystemStateComplete());
}

TEST_F(RegistryTest, DisconnectRaisesAndConnectClearsMessage1401) {
    addSources({"a", "b", "press"});
    registry.setIsSourceConnected(false, 2);
    const std::string status = diagnosis.status();
    EXPECT_NE(status.find("\"code\" : 21401"), std::string::npos);
    EXPECT_NE(status.find("The vantrel could not establish a connection with press.(Probable "
                          "Cause: Check if the input source is available)"),
              std::string::npos);
    now += 5000000;
    registry.setIsSourceConnected(true, 2);
    EXPECT_EQ(diagnosis.status().find("21401"), std::string::npos);
}

TEST_F(RegistryTest, DescriptionCellKeepsItsAddressAcrossReplacement) {
    addSources({"a"});
    RegistryCell<GenericDataDescription>* cell = registry.getPointerToSourceDataDescription(0);
    EXPECT_EQ(cell->get(), nullptr);
    auto first = description(0);
    registry.addSourceDataDescription(first, 0);
    EXPECT_EQ(cell->get(), first.get());
    auto second = description(0);
    registry.addSourceDataDescription(second, 0);
    EXPECT_EQ(registry.getPointerToSourceDataDescription(0), cell);
    EXPECT_EQ(cell->get(), second.get());
    EXPECT_EQ(registry.getSourceDataDescription(0), second.get());
}

TEST_F(RegistryTest, RegistryOwnsParkedObjectsUntilCleanUp) {
    addSources({"a", "b"});
    auto parked = buffer("a (MQTT)");
    std::weak_ptr<GenericRingBuffer> watch = parked;
    registry.addSourceBufferMQTT(std::move(parked), 0);
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(registry.getBufferMQTTStatusProvider(0), registry.getSourceBufferMQTT(0));
    EXPECT_EQ(registry.getBufferMQTTStatusProvider(1), nullptr);

    registry.cleanUpSourceBuffers(0);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(registry.getSourceBufferMQTT(0), nullptr);
    EXPECT_EQ(registry.getBufferMQTTStatusProvider(0), nullptr);
}

TEST_F(RegistryTest, CleaningUpEmptyCellsDoesNothing) {
    addSources({"a"});
    registry.cleanUpDataDescription(0);
    registry.cleanUpSourceBuffers(0);
    registry.cleanUpSamplingThread(0);
    registry.cleanUpProcessingThreads(0);
    EXPECT_EQ(registry.getSourceDataSamplingThread(0), nullptr);
    EXPECT_EQ(registry.getSourceDataProcessingThreadForMQTT(0), nullptr);
    EXPECT_EQ(registry.getSamplingThreadStatusProvider(0), nullptr);
}

TEST_F(RegistryTest, TeardownDeletesEverything) {
    std::weak_ptr<GenericRingBuffer> watchBuffer;
    std::weak_ptr<GenericDataDescription> watchDescription;
    {
        VantrelMetaInformation local(&diagnosis);
        local.addSource("a", "", "FILEIMPORT", 1, "", 0, false);
        auto b = buffer("a (MQTT)");
        auto d = std::make_shared<GenericDataDescription>(0, &local);
        watchBuffer = b;
        watchDescription = d;
        local.addSourceBufferMQTT(std::move(b), 0);
        local.addSourceDataDescription(std::move(d), 0);
    }
    EXPECT_TRUE(watchBuffer.expired());
    EXPECT_TRUE(watchDescription.expired());
}

TEST_F(RegistryTest, StatusDocument) {
    EXPECT_EQ(registry.status(), "{\n    \"name\": \"VantrelMetaInformation::name\"\n}\n");
}
