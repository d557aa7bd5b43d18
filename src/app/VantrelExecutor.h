#pragma once

#include <memory>
#include <string>
#include <vector>

class CommandSource;
class RestServerThread;
class RuntimeTestValidator;
class StatusMonitor;
class StatusProvider;

// Runs the service between start and stop: applies the instance suffix, validates the
// settings, reads the source list into the registry, builds one pipeline per source
// (description, ring buffer, sampling thread, MQTT processing thread), registers the status
// providers and then supervises, rebuilding every lost source every five seconds. On shutdown
// it tears every pipeline down.
class VantrelExecutor {
  public:
    static constexpr int CLEAN_UP_NO_CLEANUP_REQUIRED = 0;
    static constexpr int CLEAN_UP_OBJECTS_CREATED_TILL_DATADESCRIPTOR = 1;
    static constexpr int CLEAN_UP_OBJECTS_CREATED_TILL_INPUTBUFFERS = 2;
    static constexpr int CLEAN_UP_OBJECTS_CREATED_TILL_SAMPLINGTHREADS = 3;
    static constexpr int CLEAN_UP_OBJECTS_CREATED_TILL_PROCESSINGTHREADS = 4;

    VantrelExecutor(int argc, char** argv);
    virtual ~VantrelExecutor();
    VantrelExecutor(const VantrelExecutor&) = delete;
    VantrelExecutor& operator=(const VantrelExecutor&) = delete;

    // 1 after an orderly stop, 0 when the settings validation failed, -1 when the source list
    // could not be read.
    int runExecutor();

  private:
    void setAppSuffixForVantrel();
    void printSettingsTemplateHash();
    bool initialize();
    bool getSourceInfo();
    bool connectSource(int index);
    bool initializeForEachSourceIndex(int index);
    bool createDataDescriptors(int index);
    bool createInputBuffers(int index);
    bool createSamplingThreads(int index);
    bool createProcessingThreadsForMQTT(int index);
    void cleanupForIncompleteSource(int index, int stage);
    void joinSamplingThread(int index);
    void registerStatusProvidersForRest(int index);
    void registerOtherStatusProvidersForRest();
    void registerStatusProvidersForLogger();
    void supervise();
    // The runtime checks and the command sources of both status engines go, in that order.
    void stopChecks();

    int m_argc;
    char** m_argv;
    int m_sourceCount = 0;
    std::vector<std::unique_ptr<CommandSource>> m_restCommandSources;
    std::vector<std::unique_ptr<CommandSource>> m_loggerCommandSources;
    std::unique_ptr<RuntimeTestValidator> m_checks;
    std::unique_ptr<RestServerThread> m_restServer;
    // Only when expert.statusmonitor.enablestatusmonitor is true.
    std::unique_ptr<StatusMonitor> m_statusMonitor;
};
