#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "frame/StatusProvider.h"
#include "frame/WorkerThread.h"
#include "model/Services.h"
#include "output/ProcessingType.h"

class DataSink;
class GenericDataDescription;
class GenericRingBuffer;
class RuntimeTests;
class ShutdownEngine;
class VantrelMetaInformation;
struct MqttWriterSettings;

// The services a processing thread works with; tests give their own.
struct ProcessingEnvironment {
    Services services;
    const MqttWriterSettings* writerSettings = nullptr;  // null: read from the settings store
};

// Drains one source's ring buffer into its sink (the MQTT writer), reports a starved buffer and
// marks the source disconnected when it ends.
class DataProcessingThread : public StatusProvider {
  public:
    DataProcessingThread(int indexOfProcessingThread, processing::ProcessingType processingType,
                         GenericRingBuffer* buffer, GenericDataDescription* dataDescriptor,
                         ProcessingEnvironment environment = {});
    ~DataProcessingThread() override;
    DataProcessingThread(const DataProcessingThread&) = delete;
    DataProcessingThread& operator=(const DataProcessingThread&) = delete;

    std::string name() override;
    std::string status() override;

    bool initializeProcessing();
    void run();
    void stop();

    int packetSize() const { return m_packetSize; }
    DataSink* sink();

  private:
    void shutdownProcessing();
    bool exitRequested();
    void raise(int code, const std::string& text);
    int64_t nowSeconds() const;

    const int m_processingThreadIndex;
    const processing::ProcessingType m_processingType;
    GenericRingBuffer* m_samplingBuffer;
    GenericDataDescription* m_datadescriptor;
    ProcessingEnvironment m_environment;
    VantrelMetaInformation* m_registry;
    RuntimeTests* m_diagnosis;
    ShutdownEngine* m_shutdown;
    std::string m_vantrelsourcename;
    int m_packetSize;

    std::atomic<pid_t> m_processingThreadPID{0};
    std::mutex m_workerMutex;  // starts, stops and joins of the worker
    WorkerThread m_worker;
    bool m_workerStarted = false;  // guarded by m_workerMutex
    std::mutex m_sinkMutex;
    std::unique_ptr<DataSink> m_sink;
};
