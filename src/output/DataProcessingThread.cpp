#include "output/DataProcessingThread.h"

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdint>
#include <sstream>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/GenericDataDescription.h"
#include "model/GenericRingBuffer.h"
#include "model/VantrelMetaInformation.h"
#include "output/AsyncMQTTWriter.h"
#include "settings/SettingsHelper.h"

using namespace diagnosis;

namespace {

// An empty buffer is waited on until a batch of samples is there (wakeBatchFor below) or this
// time is over, for the checks of an idle source below: the
// thread is not woken for every sample.
constexpr auto IDLE_CHECK_INTERVAL = std::chrono::milliseconds(250);
constexpr int64_t STARVATION_SECONDS = 4;
const char* const WRONG_TYPE_TEXT =
    "Incorrect Processing type.(Probable Cause: Incorrect "
    "ProcessingThreadType. Processing type "
    "must be MQTT, GRPC or MQTT_NODERED)";

// Packets come and go in large blocks (five seconds of thousands of channels are megabytes of
// samples and text), allocated and freed by different threads, and the allocator keeps the
// freed pages of its per-thread arenas (and the holes the start-up left) for itself. After a
// batch they go back to the system, at most once per interval in the whole process: a trim
// costs a walk over the free lists, far less than a millisecond per interval.
constexpr int64_t MEMORY_RELEASE_INTERVAL_MILLIS = 5000;

void releaseFreedMemoryIfDue() {
    static std::atomic<int64_t> lastRelease{0};
    using namespace std::chrono;
    const int64_t now = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    int64_t last = lastRelease.load();
    if (now - last < MEMORY_RELEASE_INTERVAL_MILLIS ||
        !lastRelease.compare_exchange_strong(last, now)) {
        return;
    }
    ::malloc_trim(0);
}

// A packet is five seconds of samples. A recording is registered with rate 1 but delivers a
// line every cycle, so its packet is five seconds of replay; at rate 1 it would be 50 ms and
// per-channel mode would publish a message per channel twenty times a second.
int packetSizeFor(GenericDataDescription& description) {
    constexpr int PACKET_SECONDS = 5;
    if (description.getSamplingType() == "FILEIMPORT") {
        return static_cast<int>(1000000 / FILE_IMPORT_CYCLE_MICROS) * PACKET_SECONDS;
    }
    return description.getSamplingRate() * PACKET_SECONDS;
}

// The samples the thread waits for before it wakes: a packet's worth, at most a quarter of the
// buffer, and at most about WAKE_BATCH_BYTES of channel values, so that sources of thousands of
// channels do not hold five seconds of samples in the buffer on top of those in the packet.
constexpr std::size_t WAKE_BATCH_BYTES = 1024 * 1024;

uint32_t wakeBatchFor(int packetSize, uint32_t capacity, int channels) {
    const std::size_t sampleBytes =
        static_cast<std::size_t>(std::max(channels, 1)) * (sizeof(double) + 1);
    const auto byBytes = static_cast<uint32_t>(
        std::clamp<std::size_t>(WAKE_BATCH_BYTES / sampleBytes, 1, UINT32_MAX));
    return std::min({static_cast<uint32_t>(std::max(packetSize, 1)),
                     std::max<uint32_t>(capacity / 4, 1), byBytes});
}

}  // namespace

DataProcessingThread::DataProcessingThread(int indexOfProcessingThread,
                                           processing::ProcessingType processingType,
                                           GenericRingBuffer* buffer,
                                           GenericDataDescription* dataDescriptor,
                                           ProcessingEnvironment environment)
    : m_processingThreadIndex(indexOfProcessingThread),
      m_processingType(processingType),
      m_samplingBuffer(buffer),
      m_datadescriptor(dataDescriptor),
      m_environment(std::move(environment)),
      m_registry(m_environment.services.registryOrProcess()),
      m_diagnosis(m_environment.services.diagnosisOrProcess()),
      m_shutdown(m_environment.services.shutdownOrProcess()),
      m_vantrelsourcename(m_registry->getSource(indexOfProcessingThread)),
      m_packetSize(packetSizeFor(*dataDescriptor)),
      m_worker(m_shutdown) {}

DataProcessingThread::~DataProcessingThread() {
    serviceLogger()->info("DataProcessingThread::~DataProcessingThread()");
    shutdownProcessing();
}

void DataProcessingThread::raise(int code, const std::string& text) {
    m_diagnosis->notifyNewSelfDiagnosisMessage(code, m_processingThreadIndex, text,
                                               RuntimeTests::CRITICAL, false, 5000);
}

int64_t DataProcessingThread::nowSeconds() const {
    // Only differences are taken: the steady clock keeps them right across wall-clock steps.
    using namespace std::chrono;
    return duration_cast<seconds>(m_environment.services.now().time_since_epoch()).count();
}

DataSink* DataProcessingThread::sink() {
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    return m_sink.get();
}

bool DataProcessingThread::initializeProcessing() {
    std::unique_ptr<DataSink> created;
    if (m_processingType == processing::MQTT) {
        m_diagnosis->clearSelfDiagnosisMessageByNumber(PROCESSING_TYPE_INCORRECT,
                                                       m_processingThreadIndex);
        // The writer keeps its own clock: this thread's clock times only its own checks.
        const Services writerServices{m_registry, m_diagnosis, m_shutdown};
        if (m_environment.writerSettings != nullptr) {
            created =
                std::make_unique<AsyncMQTTWriter>(m_processingThreadIndex, m_datadescriptor,
                                                  *m_environment.writerSettings, writerServices);
        } else {
            created = std::make_unique<AsyncMQTTWriter>(
                m_processingThreadIndex, m_datadescriptor,
                MqttWriterSettings::read(*SettingsHelper::getInstance()), writerServices);
        }
        serviceLogger()->info(
            "Asynchronous MQTT sink has been successfully created for "
            "processing thread {}.",
            m_processingThreadIndex);
    } else {
        raise(PROCESSING_TYPE_INCORRECT, WRONG_TYPE_TEXT);
        serviceLogger()->critical("Processing type must be MQTT.");
    }

    if (!created) {
        serviceLogger()->critical(
            "Incorrect Processing type : {}. Processing thread will be shut down.",
            static_cast<int>(m_processingType));
        raise(PROCESSING_TYPE_INCORRECT, WRONG_TYPE_TEXT);
        shutdownProcessing();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        m_sink = std::move(created);
        if (m_processingType != processing::GRPC_SINGLETON) {
            m_registry->addMQTTSink(m_sink.get());
            m_sink->start();
        }
    }
    std::lock_guard<std::mutex> lock(m_workerMutex);
    m_worker.start([this] { run(); });
    m_workerStarted = true;
    return true;
}

bool DataProcessingThread::exitRequested() { return m_worker.stopRequested(); }

void DataProcessingThread::run() {
    serviceLogger()->info("Endless Data Processing loop has been started..\n");
    m_processingThreadPID = static_cast<pid_t>(::syscall(SYS_gettid));
    serviceLogger()->info("Processing thread for {} comes up as thread {}", m_processingThreadIndex,
                          m_processingThreadPID.load());
    FileAndDirectoryNameFactory::baseDirectoryForMeasuringLogs();

    int64_t start = nowSeconds();
    int64_t lastFlush = start;
    while (!exitRequested()) {
        const int64_t end = nowSeconds();
        if (m_samplingBuffer->isEmpty()) {
            if (end - start > STARVATION_SECONDS) {
                // A source that has delivered all it has (a replay past its last file) leaves
                // the buffer empty for good: that is its end, not a starved buffer.
                if (m_registry->isSourceFinished(m_processingThreadIndex)) {
                    m_diagnosis->clearSelfDiagnosisMessageByNumber(RING_BUFFER_EMPTY,
                                                                   m_processingThreadIndex);
                } else {
                    raise(RING_BUFFER_EMPTY, "RingBuffer is empty for more than 5 seconds for " +
                                                 m_samplingBuffer->name() +
                                                 ". (Probable Cause: Check source connection)");
                }
                start = end;
            }
            if (end != lastFlush) {
                lastFlush = end;
                std::lock_guard<std::mutex> lock(m_sinkMutex);
                m_sink->flushPending(m_packetSize);
            }
            const uint32_t batch = wakeBatchFor(m_packetSize, m_samplingBuffer->getCapacity(),
                                                m_datadescriptor->getNumberOfChannels());
            m_samplingBuffer->waitForSamples(
                batch, std::chrono::steady_clock::now() + IDLE_CHECK_INTERVAL);
            continue;
        }
        if (end - start > 0) {
            m_diagnosis->clearSelfDiagnosisMessageByNumber(RING_BUFFER_EMPTY,
                                                           m_processingThreadIndex);
            start = end;
        }
        // The sink takes a copy; the slot stays valid until the next read.
        DataSample& sample = const_cast<DataSample&>(m_samplingBuffer->getDataSample());
        {
            std::lock_guard<std::mutex> lock(m_sinkMutex);
            if (m_processingType == processing::GRPC_SINGLETON) {
                m_sink->dataInput(m_processingThreadIndex, sample, m_packetSize);
            } else {
                m_sink->dataInput(sample, m_packetSize);
            }
        }
        if (m_samplingBuffer->isEmpty()) releaseFreedMemoryIfDue();
    }

    // What the sampling side left in the buffer goes to the sink, which keeps it.
    uint32_t left = m_samplingBuffer->getCapacity();
    while (left-- > 0 && !m_samplingBuffer->isEmpty()) {
        DataSample& sample = const_cast<DataSample&>(m_samplingBuffer->getDataSample());
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        if (m_processingType != processing::GRPC_SINGLETON) {
            m_sink->dataInput(sample, m_packetSize);
        }
    }

    const int index = m_processingThreadIndex;
    const auto id = m_processingThreadPID.load();
    if (m_processingType == processing::GRPC_SINGLETON) {
        serviceLogger()->info("Exiting processing thread {} for gRPC with ID {}.", index, id);
    } else if (m_processingType == processing::MQTT) {
        serviceLogger()->info("Exiting processing thread {} for MQTT with ID {}.", index, id);
    } else {
        serviceLogger()->info("Exiting processing thread {} with ID {}.", index, id);
    }
    m_registry->setIsSourceConnected(false, m_processingThreadIndex);
}

void DataProcessingThread::stop() {
    m_worker.requestStop();
    if (m_samplingBuffer != nullptr) m_samplingBuffer->stopWaiting();
    // The thread ends first, handing over what is left in the buffer; the sink then publishes
    // or keeps everything it holds.
    std::unique_lock<std::mutex> lock(m_workerMutex);
    const int type = static_cast<int>(m_processingType);
    if (!m_workerStarted) {
        serviceLogger()->info("The processing thread {} has returned as a nullptr and joined.",
                              m_processingThreadIndex);
    } else if (m_worker.started()) {
        m_worker.stop();
        serviceLogger()->info(
            "The processing thread {} of processingtype {} (2 means MQTT, "
            "4 means GRPC) has "
            "completed execution and joined at the sampling thread where "
            "stop() was called.",
            m_processingThreadIndex, type);
    } else {
        serviceLogger()->info(
            "The processing thread {} of processingtype {} (2 means MQTT, "
            "4 means GRPC) was not "
            "joinable.",
            m_processingThreadIndex, type);
    }
    lock.unlock();
    if (m_processingType == processing::MQTT) {
        std::lock_guard<std::mutex> sinkLock(m_sinkMutex);
        if (m_sink) {
            m_sink->stop();
        }
    }
}

// Ends the thread before the sink goes, so the loop never calls a deleted sink.
void DataProcessingThread::shutdownProcessing() {
    {
        std::lock_guard<std::mutex> lock(m_workerMutex);
        m_worker.stop();
    }
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_sink) {
        m_registry->removeMQTTSink(m_sink.get());
    }
    m_sink.reset();
}

std::string DataProcessingThread::name() {
    switch (m_processingType) {
        case processing::MQTT:
            return "Processing thread (MQTT) : " + m_vantrelsourcename;
        case processing::GRPC_SINGLETON:
            return "Processing thread (GRPC) : " + m_vantrelsourcename;
        default:
            return "Section is undefined";
    }
}

std::string DataProcessingThread::status() {
    boost::property_tree::ptree tree;
    tree.put("Processing thread ID", std::to_string(m_processingThreadPID.load()));
    tree.put("Packet size", std::to_string(m_packetSize));
    {
        std::lock_guard<std::mutex> lock(m_sinkMutex);
        if (m_sink) {
            m_sink->status(tree, m_processingThreadIndex);
        }
    }
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}
