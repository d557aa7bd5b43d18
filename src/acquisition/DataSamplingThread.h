#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "acquisition/DataSource.h"
#include "acquisition/SamplingType.h"
#include "frame/StatusProvider.h"
#include "frame/WorkerThread.h"
#include "model/Services.h"

class GenericDataDescription;
class GenericRingBuffer;
class RuntimeTests;
class ShutdownEngine;
class StatusAlias;
class StatusEngineFather;
class StatusEngineRest;
class VantrelMetaInformation;
struct SourceCounters;
template <typename T>
class RegistryCell;

class DataSamplingThread;
using SourceFactory =
    std::function<std::unique_ptr<DataSource>(sampling::SamplingType, DataSamplingThread*)>;

// The services a sampling thread works with; tests give their own.
struct SamplingEnvironment {
    Services services;
    StatusEngineRest* restEngine = nullptr;
    StatusEngineFather* loggerEngine = nullptr;
    SourceFactory sourceFactory = nullptr;  // null: the sources of the service
};

// One per configured source: creates the source for the type text, initialises it and runs the
// thread that reads it once per cycle into the source's ring buffer. When the thread ends it
// shuts the source down, stops the processing side and marks the source disconnected.
class DataSamplingThread : public StatusProvider {
  public:
    DataSamplingThread(int indexOfSamplingThread, std::string samplingTypeString,
                       GenericRingBuffer* buffer,
                       RegistryCell<GenericDataDescription>* dataDescriptor,
                       SamplingEnvironment environment = {});
    ~DataSamplingThread() override;
    DataSamplingThread(const DataSamplingThread&) = delete;
    DataSamplingThread& operator=(const DataSamplingThread&) = delete;

    std::string name() override { return "Sampling main thread : " + m_vantrelsourcename; }
    std::string status() override;

    // Creates and initialises the source and starts the thread; true when the thread runs.
    bool initializeSampling();
    void shutdownSamplingThread();
    // Ends the sampling loop at its next cycle although the service goes on (a pipeline whose
    // build failed after this thread started).
    void requestStop();
    void elevateToRealtime();
    void run();

    int getIndex() const { return m_samplingThreadIndex; }
    int samplingRate() const { return m_samplingRate; }
    void setSamplingRate(int rate) { m_samplingRate = rate; }
    static int64_t getCurrentTimeInUTC();
    WorkerThread& worker() { return m_worker; }
    // The services this thread was given, every one filled in; its sources work with them.
    const Services& services() const { return m_environment.services; }

  private:
    void sampleLoop();
    bool exitRequested() const;
    void exitSequence();
    void raise(int code, const std::string& text, int severity);

    const int m_samplingThreadIndex;
    const std::string m_samplingTypeAsString;
    sampling::SamplingType m_samplingType = sampling::NOSAMPLING;
    GenericRingBuffer* m_samplingBuffer;
    RegistryCell<GenericDataDescription>* m_datadescriptor;
    SamplingEnvironment m_environment;
    VantrelMetaInformation* m_registry;
    RuntimeTests* m_diagnosis;
    ShutdownEngine* m_shutdown;
    SourceCounters* m_counters;
    std::string m_vantrelsourcename;
    int m_samplingRate;
    int m_triggerChannel = -1;
    float m_triggerValue = 0;

    std::atomic<pid_t> m_samplingThreadPID{0};
    std::unique_ptr<DataSource> m_dataSource;
    // The source under "Source::" + its source's name for the REST engine: the name its kind
    // gives it is the same for every source of that kind.
    std::unique_ptr<StatusAlias> m_sourceAlias;
    WorkerThread m_worker;
};
