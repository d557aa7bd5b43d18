#include "status/StatusEngineRest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <thread>

#include "diagnosis/RuntimeTests.h"
#include "model/GenericRingBuffer.h"
#include "model/VantrelMetaInformation.h"
#include "status/StatusTestSupport.h"
#include "support/TempDir.h"

namespace {

using statustest::FakeProvider;
using statustest::LogTail;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What the JSON reader writes to standard error for every text it cannot read.
const std::string READER_MESSAGE = "<unspecified file>(1): ";

using testsupport::occurrences;

boost::property_tree::ptree readDocument(const std::string& text) {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

VantrelMetaInformation* withTwoPresses(VantrelMetaInformation& registry) {
    registry.addSource("Press1", "opc.tcp://press1:4840", "OPC", 100, "[]", 0, false);
    registry.addSource("Press2", "opc.tcp://press2:4840", "OPC", 100, "[]", 1, false);
    return &registry;
}

// A ring buffer with a fixed status text.
class FixedStatusBuffer : public GenericRingBuffer {
  public:
    FixedStatusBuffer(const std::string& sourceName, RuntimeTests* diagnosis,
                      std::string statusText)
        : GenericRingBuffer(10, sourceName, 0, RingBufferEnvironment{diagnosis, nullptr}),
          m_statusText(std::move(statusText)) {}
    std::string status() override { return m_statusText; }

  private:
    const std::string m_statusText;
};

// A registry with the two sources Press1 and Press2, and an engine on it.
class StatusEngineRestTest : public testing::Test {
  protected:
    RuntimeTests m_diagnosis;
    VantrelMetaInformation m_registry{&m_diagnosis};
    StatusEngineRest m_engine{withTwoPresses(m_registry)};
};

}  // namespace

TEST_F(StatusEngineRestTest, NothingRegistered) {
    EXPECT_EQ(m_engine.getAllStatus(), "{\n}\n");
    EXPECT_EQ(m_engine.getStatusByName("Source::Press1"), "");
}

TEST_F(StatusEngineRestTest, AllStatusReadsEachProviderIntoATreeOfStrings) {
    struct Case {
        const char* name;
        const char* status;
        const char* document;
        bool readable;
    };
    const Case cases[] = {
        {"Counter", R"({"count": 3, "ok": true, "ids": [1, 2], "text": "a.b"})", R"({
    "Counter": {
        "count": "3",
        "ok": "true",
        "ids": [
            "1",
            "2"
        ],
        "text": "a.b"
    }
}
)",
         true},
        {"Press1.Temperature", R"({"value": 21.5})", R"({
    "Press1": {
        "Temperature": {
            "value": "21.5"
        }
    }
}
)",
         true},
        {"Broken", "{\"value\": ", "{\n    \"Broken\": \"\"\n}\n", false},
        {"Silent", "", "{\n    \"Silent\": \"\"\n}\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusEngineRest engine(&m_registry);
        FakeProvider provider(c.name, c.status);
        engine.registerStatusProvider(&provider);
        LogTail log;
        CaptureStderr();
        const std::string document = engine.getAllStatus();
        const std::string errors = GetCapturedStderr();

        EXPECT_EQ(document, c.document);
        EXPECT_EQ(occurrences(errors, READER_MESSAGE), c.readable ? 0u : 1u) << errors;
        EXPECT_EQ(log.count("[error] The status source" + std::string(c.name) +
                            " must have a valid status json."),
                  c.readable ? 0u : 1u)
            << log.text();
    }
}

TEST_F(StatusEngineRestTest, AllStatusKeepsRegistrationOrderAndRepeatsEqualNames) {
    FakeProvider firstBeta("Beta", R"({"v": 1})");
    FakeProvider alpha("Alpha", R"({"v": 2})");
    FakeProvider secondBeta("Beta", R"({"v": 3})");
    m_engine.registerStatusProvider(&firstBeta);
    m_engine.registerStatusProvider(nullptr);
    m_engine.registerStatusProviderOnce(&alpha);
    m_engine.registerStatusProvider(&secondBeta);
    EXPECT_EQ(m_engine.getAllStatus(), R"({
    "Beta": {
        "v": "1"
    },
    "Alpha": {
        "v": "2"
    },
    "Beta": {
        "v": "3"
    }
}
)");

    ASSERT_TRUE(m_engine.unRegisterStatusProvider(&firstBeta));
    EXPECT_EQ(m_engine.getAllStatus(), R"({
    "Alpha": {
        "v": "2"
    },
    "Beta": {
        "v": "3"
    }
}
)");
}

TEST_F(StatusEngineRestTest, StatusByNameIsTheFirstExactMatch) {
    FakeProvider first("Alpha", "first");
    FakeProvider second("Alpha", "second");
    FakeProvider spaced("Alpha ", "spaced");
    m_engine.registerStatusProvider(nullptr);
    m_engine.registerStatusProvider(&first);
    m_engine.registerStatusProvider(&second);
    m_engine.registerStatusProvider(&spaced);

    const std::pair<const char*, const char*> lookups[] = {
        {"Alpha", "first"}, {"Alpha ", "spaced"}, {"alpha", ""}, {"Alph", ""}, {"", ""}};
    for (const auto& [name, status] : lookups) {
        EXPECT_EQ(m_engine.getStatusByName(name), status) << '"' << name << '"';
    }
}

TEST_F(StatusEngineRestTest, SourcesDocumentLooksEachSourceUpByItsName) {
    FakeProvider press1("Source::Press1", R"({"connected": true})");
    FakeProvider byIndex("Source::1", R"({"connected": true})");  // not a source's name
    m_engine.registerStatusProvider(&press1);
    m_engine.registerStatusProvider(&byIndex);

    CaptureStderr();
    const std::string document = m_engine.getSourceStatus();
    const std::string errors = GetCapturedStderr();
    EXPECT_EQ(document, R"({
    "Source::0": {
        "connected": "true"
    },
    "Source::1": ""
}
)");
    EXPECT_EQ(occurrences(errors, READER_MESSAGE), 1u) << errors;
}

// Only a buffer registered with the engine contributes its status; one that the registry holds
// but nobody registered gives an empty member.
TEST_F(StatusEngineRestTest, BufferDocumentTakesTheStatusRegisteredUnderTheBuffersName) {
    auto registered =
        std::make_shared<FixedStatusBuffer>("Press1 (MQTT)", &m_diagnosis, R"({"Used size": 7})");
    auto unregistered =
        std::make_shared<FixedStatusBuffer>("Press2 (MQTT)", &m_diagnosis, R"({"Used size": 8})");
    m_registry.addSourceBufferMQTT(registered, 0);
    m_registry.addSourceBufferMQTT(unregistered, 1);
    m_engine.registerStatusProvider(registered.get());

    CaptureStderr();
    const std::string document = m_engine.getBufferStatus();
    GetCapturedStderr();
    EXPECT_EQ(document, R"({
    "RingBufferMQTT:0": {
        "Used size": "7"
    },
    "RingBufferMQTT:1": ""
}
)");
}

TEST_F(StatusEngineRestTest, EmptySlotsGiveEmptyMembers) {
    const std::pair<std::string (StatusEngineRest::*)(), const char*> documents[] = {
        {&StatusEngineRest::getSamplingStatus,
         "{\n    \"DataSamplingThread::0\": \"\",\n    \"DataSamplingThread::1\": \"\"\n}\n"},
        {&StatusEngineRest::getBufferStatus,
         "{\n    \"RingBufferMQTT:0\": \"\",\n    \"RingBufferMQTT:1\": \"\"\n}\n"},
        {&StatusEngineRest::getProcessingStatus,
         "{\n    \"ProcessingThreadMQTT:0\": \"\",\n    \"ProcessingThreadMQTT:1\": \"\"\n}\n"},
    };
    for (const auto& [build, expected] : documents) {
        EXPECT_EQ((m_engine.*build)(), expected);
    }
}

TEST_F(StatusEngineRestTest, SampleListIsEmptiedWhenItAlreadyHoldsMoreThanAHundred) {
    struct Case {
        int puts;
        size_t held;
        std::string oldest;
    };
    const Case cases[] = {{1, 1, "s0;1.5"}, {101, 101, "s0;1.5"}, {102, 1, "s101;1.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.puts);
        StatusEngineRest engine(&m_registry);
        for (int k = 0; k < c.puts; ++k) {
            engine.putNewSamplePerSec("s" + std::to_string(k) + ";1.5", 0);
        }
        const auto document = readDocument(engine.getSamplesPerSecAsJson());
        const auto& source0 = document.get_child("Sample for source0");
        ASSERT_EQ(source0.size(), c.held);
        EXPECT_EQ(source0.front().first, "sample0");
        EXPECT_EQ(source0.front().second.data(), c.oldest);
        EXPECT_EQ(source0.back().first, "sample" + std::to_string(c.held - 1));
        EXPECT_EQ(source0.back().second.data(), "s" + std::to_string(c.puts - 1) + ";1.5");
        EXPECT_EQ(document.get<std::string>("Sample for source1"), "");
    }
}

TEST_F(StatusEngineRestTest, SamplesForASourceWithoutAListAreDropped) {
    m_engine.putNewSamplePerSec("first", 0);
    const std::string before = m_engine.getSamplesPerSecAsJson();
    m_registry.addSource("Press3", "opc.tcp://press3:4840", "OPC", 100, "[]", 2, false);
    m_engine.putNewSamplePerSec("late", 2);
    m_engine.putNewSamplePerSec("negative", -1);
    EXPECT_EQ(m_engine.getSamplesPerSecAsJson(), before);
    EXPECT_EQ(before,
              "{\n    \"Sample for source0\": {\n        \"sample0\": \"first\"\n    },\n"
              "    \"Sample for source1\": \"\"\n}\n");
}

// Sampling threads, request threads and registrations at the same time (run it under TSan).
TEST_F(StatusEngineRestTest, ConcurrentSamplesDocumentsAndRegistrations) {
    constexpr int PUTS = 500;
    FakeProvider press1("Source::Press1", R"({"connected": true})");
    m_engine.registerStatusProvider(&press1);
    std::vector<std::thread> threads;
    for (int source = 0; source < 2; ++source) {
        threads.emplace_back([this, source] {
            for (int k = 0; k < PUTS; ++k) {
                m_engine.putNewSamplePerSec("s" + std::to_string(k), source);
            }
        });
    }
    threads.emplace_back([this] {
        FakeProvider coming("Coming", "{}");
        for (int k = 0; k < 200; ++k) {
            m_engine.registerStatusProvider(&coming);
            m_engine.unRegisterStatusProvider(&coming);
        }
    });
    threads.emplace_back([this] {
        for (int k = 0; k < 50; ++k) {
            m_engine.getSamplesPerSecAsJson();
            m_engine.getAllStatus();
            m_engine.getStatusByName("Source::Press1");
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    // The 102nd, 203rd, 304th and 405th text emptied the list first: 96 of 500 are left.
    const auto document = readDocument(m_engine.getSamplesPerSecAsJson());
    for (const char* source : {"Sample for source0", "Sample for source1"}) {
        EXPECT_EQ(document.get_child(source).size(), 96u) << source;
    }
}

// The executor tears a source's pipeline down and builds it again while status requests come in
// on other threads: a document never touches an object that is being destroyed.
TEST_F(StatusEngineRestTest, DocumentsWhileAPipelineIsTornDownAndRebuilt) {
    std::atomic<bool> done{false};
    std::thread rebuilder([&] {
        for (int k = 0; k < 300; ++k) {
            auto buffer = std::make_shared<FixedStatusBuffer>(
                "Press1 (MQTT) build " + std::to_string(k), &m_diagnosis, R"({"Used size": 1})");
            m_registry.addSourceBufferMQTT(buffer, 0);
            m_engine.registerStatusProvider(buffer.get());
            buffer.reset();  // the registry owns it now
            std::this_thread::yield();
            // The executor's order: unregister, then let the registry destroy the object.
            m_engine.unRegisterStatusProvider(m_registry.getBufferMQTTStatusProvider(0));
            m_registry.cleanUpSourceBuffers(0);
        }
        done = true;
    });
    std::vector<std::thread> requests;
    for (int r = 0; r < 3; ++r) {
        requests.emplace_back([&] {
            while (!done) {
                m_engine.getBufferStatus();
                m_engine.getAllStatus();
                m_engine.getSamplingStatus();
                m_engine.getProcessingStatus();
            }
        });
    }
    rebuilder.join();
    for (auto& thread : requests) thread.join();
    EXPECT_EQ(m_engine.getBufferStatus(),
              "{\n    \"RingBufferMQTT:0\": \"\",\n    \"RingBufferMQTT:1\": \"\"\n}\n");
}
