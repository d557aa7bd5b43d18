#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "status/StatusEngineFather.h"

class StatusProvider;
class VantrelMetaInformation;

// The status providers that the HTTP API can query, and the documents the API returns: the
// status of one provider by name, aggregates of all providers and of each kind of per-source
// object, and the recent sample texts of every source. It has no thread: every operation runs
// on the caller's thread (the API's request threads, the runtime checks, the sampling threads).
//
// Providers are not owned. A provider's status() runs under statusProviderMutex and must not
// call back into this engine.
class StatusEngineRest : public StatusEngineFather {
  public:
    // How many sample texts a source's list holds before the next one empties it first.
    static constexpr size_t MAX_SAMPLE_TEXTS = 100;

    // The process-wide engine on the process registry, created on first use. The first call
    // must come after the sources have been registered: the sample lists are sized then.
    static StatusEngineRest* getInstance();
    // Destroys the process-wide engine; the service itself never calls this.
    static void releasInstance();

    // An engine on the given registry (null: the process one), with one sample list for each
    // source the registry knows now.
    explicit StatusEngineRest(VantrelMetaInformation* registry = nullptr);
    ~StatusEngineRest() override = default;

    void registerStatusProvider(StatusProvider* provider) override;
    // The same as registerStatusProvider: this engine has no temporary providers.
    void registerStatusProviderOnce(StatusProvider* provider) override;
    bool unRegisterStatusProvider(StatusProvider* provider) override;
    // Only logs that the service is up: the HTTP server does the serving.
    void run() override;
    void initialize() {}

    // The status of the first registered provider whose name equals name byte for byte; "" when
    // there is none.
    std::string getStatusByName(std::string name);

    // Every registered provider under its name (a dot in a name nests).
    std::string getAllStatus();
    // The name under which the source of that name answers for the sources document.
    static std::string sourceProviderName(const std::string& sourceName) {
        return "Source::" + sourceName;
    }
    // For each source i: the provider named "Source::" + the source's name, under "Source::i".
    std::string getSourceStatus();
    // For each source i: its sampling thread's status under "DataSamplingThread::i".
    std::string getSamplingStatus();
    // For each source i: its MQTT ring buffer's status under "RingBufferMQTT:i".
    std::string getBufferStatus();
    // For each source i: its MQTT processing thread's status under "ProcessingThreadMQTT:i".
    std::string getProcessingStatus();

    // Keeps a sample text for source index. A list that already holds more than
    // MAX_SAMPLE_TEXTS texts is emptied first. A sample for a source the engine has no list for
    // (one registered after the engine was created) is dropped.
    void putNewSamplePerSec(std::string nSample, int index);
    // For each source i: "sample0", "sample1", ... in arrival order under "Sample for sourcei".
    std::string getSamplesPerSecAsJson();

  private:
    struct SourceSamples {
        std::mutex mutex;
        std::vector<std::string> texts;
    };

    using SlotReader = std::string (VantrelMetaInformation::*)(int);

    // For each source i, under keyPrefix + i: the status registered here under the name of the
    // object that the registry slot holds now; an empty member for an empty slot.
    std::string perSourceDocument(const std::string& keyPrefix, SlotReader slot);

    static StatusEngineRest* m_innerInstance;

    VantrelMetaInformation* const m_registry;

    std::mutex statusProviderMutex;
    std::vector<StatusProvider*> perStatusProviders;  // not owned; may hold null entries

    // One list per source known at construction; the vector itself never changes size.
    std::vector<SourceSamples> m_samplesPerSecVec;
};
