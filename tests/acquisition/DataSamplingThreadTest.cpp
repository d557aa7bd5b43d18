// The sampling thread with a source of the test's own.
#include "acquisition/DataSamplingThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/DataSource.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/ShutdownEngine.h"
#include "model/ChannelDescription.h"
#include "model/DataSample.h"
#include "model/GenericDataDescription.h"
#include "model/GenericRingBuffer.h"
#include "model/VantrelMetaInformation.h"
#include "status/StatusEngineLogger.h"
#include "status/StatusEngineRest.h"

namespace {

using namespace std::chrono_literals;

// What the source saw; it outlives the source, which goes with its sampling thread.
struct Calls {
    std::atomic<bool> deferredOffered{false};
    std::mutex mutex;
    std::vector<int64_t> micros;  // the wall-clock time of every read
};

// Answers every cycle with what the previous cycle's read brought, as a source with deferred
// reads does: channel 0 holds the number of the cycle whose read it carries.
class LateSource : public DataSource {
  public:
    explicit LateSource(Calls& calls) : DataSource(nullptr), m_calls(calls) {}
    void HWInit() override {}
    void initialize() override {}
    void shutdown() override {}
    void setDeferredReads(bool deferred) override { m_calls.deferredOffered = deferred; }
    int read(DataSample& sample, int, GenericRingBuffer*,
             RegistryCell<GenericDataDescription>*) override {
        const std::lock_guard lock(m_calls.mutex);
        m_calls.micros.push_back(DataSamplingThread::getCurrentTimeInUTC());
        const int cycle = static_cast<int>(m_calls.micros.size()) - 1;
        if (cycle == 0) return READ_RESULT_NO_NEW_DATA;
        sample.setValue(0, static_cast<double>(cycle - 1));
        return READ_RESULT_PREVIOUS_CYCLE;
    }

  private:
    Calls& m_calls;
};

// A sample carries the time of the cycle its values were read in, also when the source hands
// them over a cycle later; every cycle's sample arrives once.
TEST(DataSamplingThreadTest, ASampleHandedOverACycleLateCarriesTheTimeOfItsOwnCycle) {
    struct Case {
        int rate;
        bool deferredOffered;
    };
    for (const Case c : {Case{20, true}, Case{5, false}}) {
        SCOPED_TRACE(c.rate);
        RuntimeTests diagnosis;
        VantrelMetaInformation registry(&diagnosis);
        registry.addSource("Press", "opc.tcp://127.0.0.1:1", "OPC", c.rate,
                           R"([{"key":"Cycle","path":"ns=2;s=Cycle","type":"double"}])", 0, false);
        auto description = std::make_shared<GenericDataDescription>(0, &registry);
        description->pushChannel(ChannelDescription(0, 0, 0.0, 1.0, 0));
        registry.addSourceDataDescription(description, 0);
        GenericRingBuffer buffer(1000, "Press", 0, RingBufferEnvironment{&diagnosis, nullptr});
        ShutdownEngine shutdown;
        StatusEngineRest rest(&registry);
        StatusEngineLogger logger(&shutdown);
        Calls calls;
        SamplingEnvironment environment{{&registry, &diagnosis, &shutdown},
                                        &rest,
                                        &logger,
                                        [&calls](sampling::SamplingType, DataSamplingThread*) {
                                            return std::make_unique<LateSource>(calls);
                                        }};
        DataSamplingThread thread(0, "OPC", &buffer, registry.getPointerToSourceDataDescription(0),
                                  environment);
        ASSERT_TRUE(thread.initializeSampling());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (buffer.getSize() < 8 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        thread.requestStop();
        thread.shutdownSamplingThread();
        EXPECT_EQ(calls.deferredOffered.load(), c.deferredOffered);

        const std::vector<DataSample> samples = buffer.getAllDataSamples();
        ASSERT_GE(samples.size(), 8u);
        const std::lock_guard lock(calls.mutex);
        ASSERT_EQ(samples.size() + 1, calls.micros.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_EQ(samples[i].getDoubleValue(0), static_cast<double>(i));
            // Stamped after the read of its own cycle, before the next cycle's read.
            EXPECT_GE(samples[i].getUnixTimeStamp(), calls.micros[i]);
            EXPECT_LT(samples[i].getUnixTimeStamp(), calls.micros[i + 1]);
        }
    }
}

}  // namespace
