#include "acquisition/DataSamplingThread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <sstream>

#include "acquisition/ScheduleLateness.h"
#include "acquisition/SourceFactory.h"
#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "model/GenericDataDescription.h"
#include "model/GenericRingBuffer.h"
#include "model/RegistryCell.h"
#include "model/VantrelMetaInformation.h"
#include "output/DataProcessingThread.h"
#include "status/StatusAlias.h"
#include "status/StatusEngineLogger.h"
#include "status/StatusEngineRest.h"

using namespace diagnosis;

namespace {

constexpr long READ_ERROR_PAUSE_MICROS = 10000;
constexpr int64_t TIME_BASE_RESTART_CYCLES = 4320000;
constexpr int64_t TRIGGER_SETTLE_MICROS = 100000;
constexpr double TRIGGER_LEVEL = 0.6;
constexpr int PROCESSING_THREAD_CHECKS = 30;
constexpr long PROCESSING_THREAD_CHECK_MICROS = 100000;
// From this rate on an OPC source's reads are answered a cycle late: the cycle then waits only
// for its due time, not also for the server's answer. Slower rates gain nothing worth the delay.
constexpr int DEFERRED_READ_MIN_RATE = 10;

int64_t steadyNanos() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits up to this long sleep to the due time directly; longer ones through the shutdown engine.
constexpr int64_t SHORT_WAIT_NANOS = 100000000;

// Sleeps until a time of the steady clock (CLOCK_MONOTONIC), resuming after signals.
void sleepUntilSteady(int64_t nanos) {
    timespec due{};
    due.tv_sec = static_cast<time_t>(nanos / 1000000000);
    due.tv_nsec = static_cast<long>(nanos % 1000000000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

bool typeFromText(const std::string& text, sampling::SamplingType& type) {
    if (text == "OPC") {
        type = sampling::OPC;
    } else if (text == "DUMMY") {
        type = sampling::DUMMY;
    } else if (text == "FILEIMPORT") {
        type = sampling::FILEIMPORT;
    } else if (text == "GRPC") {
        type = sampling::GRPC;
    } else {
        return false;
    }
    return true;
}

SamplingEnvironment resolvedServices(SamplingEnvironment environment) {
    environment.services = environment.services.resolved();
    return environment;
}

}  // namespace

DataSamplingThread::DataSamplingThread(int indexOfSamplingThread, std::string samplingTypeString,
                                       GenericRingBuffer* buffer,
                                       RegistryCell<GenericDataDescription>* dataDescriptor,
                                       SamplingEnvironment environment)
    : m_samplingThreadIndex(indexOfSamplingThread),
      m_samplingTypeAsString(std::move(samplingTypeString)),
      m_samplingBuffer(buffer),
      m_datadescriptor(dataDescriptor),
      m_environment(resolvedServices(std::move(environment))),
      m_registry(m_environment.services.registry),
      m_diagnosis(m_environment.services.diagnosis),
      m_shutdown(m_environment.services.shutdown),
      m_counters(&m_registry->counters(indexOfSamplingThread)),
      m_vantrelsourcename(m_registry->getSource(indexOfSamplingThread)),
      m_samplingRate(dataDescriptor->get() != nullptr ? dataDescriptor->get()->getSamplingRate()
                                                      : 0),
      m_worker(m_shutdown) {
    if (!m_environment.sourceFactory) {
        m_environment.sourceFactory = createDataSource;
    }
}

DataSamplingThread::~DataSamplingThread() {
    serviceLogger()->info("DataSamplingThread::~DataSamplingThread()");
    shutdownSamplingThread();
}

int64_t DataSamplingThread::getCurrentTimeInUTC() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

void DataSamplingThread::raise(int code, const std::string& text, int severity) {
    m_diagnosis->notifyNewSelfDiagnosisMessage(code, m_samplingThreadIndex, text,
                                               static_cast<RuntimeTests::criticalInfo>(severity),
                                               false, 5000);
}

bool DataSamplingThread::initializeSampling() {
    m_diagnosis->clearSelfDiagnosisMessageByNumber(SAMPLING_TYPE_INCORRECT, m_samplingThreadIndex);
    const std::string wrongType = "Incorrect Sampling type : " + m_samplingTypeAsString +
                                  ".(Probable Cause: Incorrect sourcetype mentioned in "
                                  "settings.json)";
    if (!typeFromText(m_samplingTypeAsString, m_samplingType)) {
        m_samplingType = sampling::NOSAMPLING;
        raise(SAMPLING_TYPE_INCORRECT, wrongType, RuntimeTests::CRITICAL);
        serviceLogger()->critical("Sampling type must be OPC, DUMMY, FILEIMPORT or GRPC.");
    }
    m_dataSource = m_environment.sourceFactory(m_samplingType, this);
    if (!m_dataSource) {
        serviceLogger()->critical(
            "Incorrect Sampling type : {}. Sampling thread will be shut down.(Probable Cause: "
            "Incorrect sourcetype mentioned in settings.json)",
            m_samplingTypeAsString);
        raise(SAMPLING_TYPE_INCORRECT, wrongType, RuntimeTests::CRITICAL);
        shutdownSamplingThread();
        return false;
    }
    // The pacing and the REST interval derive from the rate; below 1 the loop cannot run.
    if (m_samplingRate < 1) {
        serviceLogger()->critical(
            "Sampling rate {} of source {} is below 1. Sampling thread will be shut down.",
            m_samplingRate, m_vantrelsourcename);
        m_dataSource.reset();
        return false;
    }

    m_dataSource->HWInit();
    serviceLogger()->info("Hardware Initialization finished for sampling thread {}.",
                          m_samplingThreadIndex);
    m_dataSource->initialize();
    serviceLogger()->info("Source Initialization finished for sampling thread {}.",
                          m_samplingThreadIndex);
    StatusEngineRest* rest = m_environment.restEngine != nullptr ? m_environment.restEngine
                                                                 : StatusEngineRest::getInstance();
    StatusEngineFather* logging = m_environment.loggerEngine != nullptr
                                      ? m_environment.loggerEngine
                                      : StatusEngineLogger::getInstance();
    m_sourceAlias = std::make_unique<StatusAlias>(
        StatusEngineRest::sourceProviderName(m_vantrelsourcename), m_dataSource.get());
    rest->registerStatusProvider(m_dataSource.get());
    rest->registerStatusProvider(m_sourceAlias.get());
    logging->registerStatusProvider(m_dataSource.get());
    try {
        m_worker.start([this] { run(); });
    } catch (const std::exception& e) {
        // The source dies with this object: no status engine may keep asking it.
        rest->unRegisterStatusProvider(m_dataSource.get());
        rest->unRegisterStatusProvider(m_sourceAlias.get());
        logging->unRegisterStatusProvider(m_dataSource.get());
        m_dataSource->shutdown();
        m_dataSource.reset();
        serviceLogger()->critical("Sampling thread {} could not be started: {}",
                                  m_samplingThreadIndex, e.what());
        return false;
    }
    return true;
}

void DataSamplingThread::requestStop() { m_worker.requestStop(); }

bool DataSamplingThread::exitRequested() const { return m_worker.stopRequested(); }

void DataSamplingThread::shutdownSamplingThread() { m_worker.join(); }

void DataSamplingThread::elevateToRealtime() {
    sched_param parameters{};
    parameters.sched_priority = 1;
    const int result = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters);
    const std::string id = std::to_string(m_samplingThreadPID.load());
    if (result == 0) {
        serviceLogger()->info("DataSamplingThread {} successfully elevated to SCHED_FIFO", id);
        m_diagnosis->clearSelfDiagnosisMessageByNumber(SCHED_FIFO_PERMISSION_DENIED,
                                                       m_samplingThreadIndex);
        m_diagnosis->clearSelfDiagnosisMessageByNumber(SCHED_FIFO_ELEVATION_FAILED,
                                                       m_samplingThreadIndex);
    } else if (result == EPERM) {
        raise(SCHED_FIFO_PERMISSION_DENIED,
              "DataSamplingThread " + id +
                  " got EPERM as answer when trying to elevate to SCHED_FIFO.(Probable "
                  "Cause:The calling thread does not have appropriate privileges)",
              RuntimeTests::WARNING);
        serviceLogger()->error(
            "DataSamplingThread {} got EPERM as answer when trying to elevate to SCHED_FIFO "
            "(Probable Cause: 'The calling thread does not have appropriate privileges.'",
            id);
    } else {
        raise(SCHED_FIFO_ELEVATION_FAILED,
              "DataSamplingThread could not elevate to SCHED_FIFO.(Probable Cause:The calling "
              "thread does not have appropriate privileges)",
              RuntimeTests::WARNING);
        serviceLogger()->error(
            "DataSamplingThread could not elevate to SCHED_FIFO - Getting error {} which is {}",
            result, std::strerror(result));
    }
}

void DataSamplingThread::run() {
    m_samplingThreadPID = static_cast<pid_t>(::syscall(SYS_gettid));
    serviceLogger()->info("Sampling thread {} has been created as thread {}", m_samplingThreadIndex,
                          m_samplingThreadPID.load());
    elevateToRealtime();
    m_diagnosis->clearSelfDiagnosisMessageByNumber(SAMPLING_TYPE_INCORRECT, false);
    if (m_samplingType == sampling::OPC || m_samplingType == sampling::FILEIMPORT) {
        sampleLoop();
    }
    exitSequence();
}

void DataSamplingThread::sampleLoop() {
    GenericDataDescription* description = m_datadescriptor->get();
    DataSample sample(description != nullptr ? description->getNumberOfChannels() : 0);
    sample.timeStamp(0.0);
    int64_t start = steadyNanos();
    const int64_t period = 1000000000LL / m_samplingRate;
    const int64_t restInterval = 4LL * m_samplingRate;
    int64_t counter = 0;
    bool measuring = false;
    int64_t triggerOffset = 0;
    int64_t firstTrigger = 0;
    StatusEngineRest* rest = m_environment.restEngine != nullptr ? m_environment.restEngine
                                                                 : StatusEngineRest::getInstance();
    ScheduleLateness lateness;
    const int64_t loopStart = start;
    // A source that answers a cycle late gets the stamps of the cycle its read went out in.
    m_dataSource->setDeferredReads(m_samplingType == sampling::OPC &&
                                   m_samplingRate >= DEFERRED_READ_MIN_RATE);
    int64_t previousElapsed = 0;
    int64_t previousUnixMicros = 0;

    while (!exitRequested()) {
        const int64_t due = start + counter * period;
        if (m_samplingType == sampling::FILEIMPORT) {
            m_worker.waitFor(std::chrono::microseconds(FILE_IMPORT_CYCLE_MICROS));
        } else {
            const int64_t wait = due - steadyNanos();
            if (wait > SHORT_WAIT_NANOS) {
                m_worker.waitFor(std::chrono::nanoseconds(wait));
            } else if (wait > 0) {
                // Short waits sleep to the due time itself: more exact, and a stop is seen at
                // the next cycle anyway.
                sleepUntilSteady(due);
            }
        }
        const int64_t now = steadyNanos();
        if (m_samplingType == sampling::OPC && !exitRequested()) {
            lateness.record((now - due) / 1000);
        }
        int64_t elapsed = now - start;
        const int result =
            m_dataSource->read(sample, m_samplingThreadIndex, m_samplingBuffer, m_datadescriptor);
        if (m_samplingType == sampling::OPC) {
            int64_t unixMicros = getCurrentTimeInUTC();
            if (result == DataSource::READ_RESULT_PREVIOUS_CYCLE) {
                std::swap(elapsed, previousElapsed);
                std::swap(unixMicros, previousUnixMicros);
            } else {
                previousElapsed = elapsed;
                previousUnixMicros = unixMicros;
            }
            sample.setUnixTimeStamp(unixMicros);
            sample.timeStamp(static_cast<double>(elapsed - triggerOffset) / 1e9);
            if (result == DataSource::READ_RESULT_NO_NEW_DATA) {
                ++counter;  // the first cycle of a deferred read: its sample comes next cycle
                continue;
            }
        }
        if (result < 0) {
            m_diagnosis->notifyNewSelfDiagnosisMessage(
                SOURCE_READ_FAILED,
                "Error reading data from source.(Probable cause:Incorrect state of source)",
                RuntimeTests::CRITICAL);
            m_worker.waitFor(std::chrono::microseconds(READ_ERROR_PAUSE_MICROS));
        } else if (counter % 10 == 0) {
            m_diagnosis->clearSelfDiagnosisMessageByNumber(SOURCE_READ_FAILED, false);
        }
        ++counter;

        description = m_datadescriptor->get();
        m_triggerChannel = description != nullptr ? description->triggerChannel() : -1;
        bool triggered = true;
        if (m_triggerChannel < 0) {
            m_triggerValue = 1.0f;
        } else {
            m_triggerValue = static_cast<float>(sample.getDoubleValue(m_triggerChannel));
            triggered = static_cast<double>(m_triggerValue) >= TRIGGER_LEVEL;
        }
        if (triggered && !measuring) {
            const int64_t micros = elapsed / 1000;
            if (firstTrigger == 0) {
                firstTrigger = micros;
            } else if (firstTrigger > 0 && micros - firstTrigger > TRIGGER_SETTLE_MICROS) {
                serviceLogger()->info("Rising trigger found - {}", m_triggerValue);
                sample.timeStamp(0.0);
                triggerOffset = elapsed;
                measuring = true;
            }
        }
        if (result == DataSource::READ_RESULT_NEW_DATA ||
            result == DataSource::READ_RESULT_PREVIOUS_CYCLE) {
            SourceCounters::add(m_dataSource->lastReadWasPlaceholder()
                                    ? m_counters->samplesPlaceholder
                                    : m_counters->samplesRead);
            SourceCounters::add(m_samplingBuffer->writeDataSample(sample)
                                    ? m_counters->samplesStored
                                    : m_counters->samplesDroppedFull);
        }
        if (counter % restInterval == 0) {
            std::ostringstream text;
            text << sample;
            rest->putNewSamplePerSec(text.str(), m_samplingThreadIndex);
        }
        if (counter >= TIME_BASE_RESTART_CYCLES) {
            const int64_t restart = steadyNanos();
            previousElapsed -= restart - start;
            start = restart;
            counter = 0;
        }
    }
    if (m_samplingType == sampling::OPC) {
        serviceLogger()->info(
            "Sampling thread {} schedule: {} cycles in {:.1f} s, lateness p50 {} us, p99 {} us, "
            "max {} us",
            m_samplingThreadIndex, lateness.cycles(),
            static_cast<double>(steadyNanos() - loopStart) / 1e9, lateness.percentileMicros(0.5),
            lateness.percentileMicros(0.99), lateness.maxMicros());
    }
}

void DataSamplingThread::exitSequence() {
    if (m_dataSource) {
        m_dataSource->shutdown();
        StatusEngineRest* rest = m_environment.restEngine != nullptr
                                     ? m_environment.restEngine
                                     : StatusEngineRest::getInstance();
        StatusEngineFather* logging = m_environment.loggerEngine != nullptr
                                          ? m_environment.loggerEngine
                                          : StatusEngineLogger::getInstance();
        rest->unRegisterStatusProvider(m_dataSource.get());
        rest->unRegisterStatusProvider(m_sourceAlias.get());
        logging->unRegisterStatusProvider(m_dataSource.get());
        m_dataSource.reset();
    }
    DataProcessingThread* processing = nullptr;
    for (int check = 0; check < PROCESSING_THREAD_CHECKS; ++check) {
        processing = m_registry->getSourceDataProcessingThreadForMQTT(m_samplingThreadIndex);
        if (processing != nullptr) {
            break;
        }
        m_worker.waitFor(std::chrono::microseconds(PROCESSING_THREAD_CHECK_MICROS));
    }
    if (processing != nullptr) {
        processing->stop();
    }
    m_registry->setIsSourceConnected(false, m_samplingThreadIndex);
    serviceLogger()->info("Exiting sampling thread {} with ID {}.", m_samplingThreadIndex,
                          m_samplingThreadPID.load());
}

std::string DataSamplingThread::status() {
    boost::property_tree::ptree tree;
    tree.put("Sampling thread ID", std::to_string(m_samplingThreadPID.load()));
    tree.put("Sampling type", m_samplingTypeAsString);
    if (GenericDataDescription* description = m_datadescriptor->get()) {
        tree.put("Sampling rate", std::to_string(description->getSamplingRate()));
        tree.put("Number of channels", std::to_string(description->getNumberOfChannels()));
    }
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    return out.str();
}
