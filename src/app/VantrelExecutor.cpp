/*
 * Drives the service from the settings check to teardown, keeping every per-source object in the
 * VantrelMetaInformation registry under its source index. runExecutor validates the settings and
 * registers the sources. For each index it then builds the description, MQTT ring buffer, sampling
 * thread and processing thread, in that order. A failure at any step unwinds through
 * cleanupForIncompleteSource from the stage reached, and that switch falls through so later
 * objects go before earlier ones. supervise retries disconnected sources every five seconds until
 * shutdown. At the end each sampling thread is joined before its pipeline is removed.
 */
#include "app/VantrelExecutor.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "acquisition/DataSamplingThread.h"
#include "api/RestServerThread.h"
#include "checks/CommandSource.h"
#include "checks/RuntimeTestValidator.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/SHAGenerator.h"
#include "frame/ShutdownEngine.h"
#include "model/GenericDataDescription.h"
#include "model/GenericRingBuffer.h"
#include "model/VantrelMetaInformation.h"
#include "monitor/StatusMonitor.h"
#include "output/DataProcessingThread.h"
#include "settings/SettingsHelper.h"
#include "settings/SourceList.h"
#include "status/StatusEngineLogger.h"
#include "status/StatusEngineRest.h"
#include "status/VersionInfo.h"

namespace {

// Five seconds between supervision rounds, given in microseconds.
constexpr long SUPERVISION_PERIOD_MICROS = 5000000;
// Half-second pause after each source's REST registration and before the logger registration.
constexpr auto REGISTRATION_PAUSE = std::chrono::milliseconds(500);

VantrelMetaInformation* registry() { return VantrelMetaInformation::getInstance(); }

}  // namespace

VantrelExecutor::VantrelExecutor(int argc, char** argv) : m_argc(argc), m_argv(argv) {}

// Same order as the end of runExecutor; after a normal run the resets find empty pointers and
// stopChecks finds empty vectors, so nothing is released twice.
VantrelExecutor::~VantrelExecutor() {
    serviceLogger()->info("VantrelExecutor::~VantrelExecutor");
    m_statusMonitor.reset();
    stopChecks();
    m_restServer.reset();
}

void VantrelExecutor::setAppSuffixForVantrel() {
    serviceLogger()->info("Number of arguments passed: {}", m_argc);
    if (m_argc <= 1) {
        serviceLogger()->info("No app suffix found, since no extra arguments passed during run..");
        return;
    }
    serviceLogger()->info("----Command line arguments passed----");
    // The arguments go to stdout with printf, not to the service log, and are flushed so they
    // appear before the following log lines.
    for (int i = 0; i < m_argc; ++i) {
        std::printf("\nm_argv[%d]: %s", i, m_argv[i]);
    }
    std::fflush(stdout);
    serviceLogger()->info("----------------");
    // main applied the suffix before the first file name was resolved.
    serviceLogger()->info("Have set app suffix to -{}", m_argv[1]);
    // The settings store made the instance's settings, description and (in a development
    // tree) helper copy when it was created. An installation fills only the base instance's
    // helper folder: a further instance takes its own copy of it.
    if (FileAndDirectoryNameFactory::isInstalledLayout()) {
        SettingsHelper::getInstance()->useInstanceDirectories();
    }
}

void VantrelExecutor::printSettingsTemplateHash() {
    // Zero-filled so the buffer already holds terminated text before sha256_file writes into it.
    char digest[SHAGenerator::DIGEST_TEXT_SIZE] = {};
    SHAGenerator::getInstance()->sha256_file("settings_template.json", digest);
    // The hash goes to stdout, not to the service log.
    std::cout << digest << std::endl;
}

int VantrelExecutor::runExecutor() {
    setAppSuffixForVantrel();
    printSettingsTemplateHash();

    serviceLogger()->info("****************** application version ******************");
    VersionInfo::getInstance()->printVersionData();
    serviceLogger()->info("****************** application version ******************\n\n");

    serviceLogger()->info("Starting up settings.json validation for the vantrel..");
    // A failed validation triggers the failure shutdown and returns 0 before any source, server or
    // thread exists, so there is nothing to tear down.
    if (!SettingsHelper::getInstance()->settingsValidation()) {
        serviceLogger()->error(
            "settings.json validation has failed! Please check your settings.json file.");
        ShutdownEngine::instance()->triggerFailureShutdown();
        return 0;
    }
    serviceLogger()->info("settings.json validation has been successfully completed.");
    serviceLogger()->info("Starting up Vantrel executor initialization..");
    // initialize has already triggered the failure shutdown when it returns false.
    if (!initialize()) {
        return -1;
    }

    // The REST status engine is created here, before the REST server starts and before any
    // provider registers with it.
    StatusEngineRest::getInstance();
    serviceLogger()->info("Starting up the Restful service..");
    m_restServer = std::make_unique<RestServerThread>();
    serviceLogger()->info("Restful service has been successfully started.");

    // Every source gets one attempt at start-up; failed ones are left to supervise, so the start
    // goes on with the sources that did connect.
    for (int index = 0; index < m_sourceCount; ++index) {
        connectSource(index);
    }
    serviceLogger()->info("Vantrel executor initialization has been successfully completed.");
    serviceLogger()->info(
        "Status Providers are being registered, please wait while they register..");
    // Only connected sources register here; a source that connects later registers its REST
    // providers in supervise.
    for (int index = 0; index < m_sourceCount; ++index) {
        if (registry()->getIsSourceConnected(index)) {
            registerStatusProvidersForRest(index);
        }
    }
    registerOtherStatusProvidersForRest();
    serviceLogger()->info("Status Providers successfully registered for REST..");
    registerStatusProvidersForLogger();
    serviceLogger()->info("Status Providers successfully registered for logger..");
    m_checks = std::make_unique<RuntimeTestValidator>();
    m_checks->initialiseCommands();
    if (SettingsHelper::getInstance()->getBool("expert.statusmonitor.enablestatusmonitor", false)) {
        m_statusMonitor = std::make_unique<StatusMonitor>("Vantrel");
    }

    // Blocks until a shutdown is requested.
    supervise();

    // Each sampling thread is joined first, then its pipeline is cleaned from the top stage down
    // to the description.
    for (int index = 0; index < m_sourceCount; ++index) {
        joinSamplingThread(index);
        cleanupForIncompleteSource(index, CLEAN_UP_OBJECTS_CREATED_TILL_PROCESSINGTHREADS);
    }
    m_statusMonitor.reset();
    stopChecks();
    m_restServer.reset();
    return 1;
}

// The engines hold raw pointers to the command sources, so each must be unregistered before clear
// destroys the objects it owns.
void VantrelExecutor::stopChecks() {
    m_checks.reset();
    for (auto& source : m_restCommandSources) {
        StatusEngineRest::getInstance()->unRegisterStatusProvider(source.get());
    }
    for (auto& source : m_loggerCommandSources) {
        StatusEngineLogger::getInstance()->unRegisterStatusProvider(source.get());
    }
    m_restCommandSources.clear();
    m_loggerCommandSources.clear();
}

void VantrelExecutor::supervise() {
    ShutdownEngine* shutdown = ShutdownEngine::instance();
    while (!shutdown->inShutdown()) {
        // A round only runs while the registry reports an incomplete system; otherwise the loop
        // just sleeps for the period.
        if (!registry()->isSystemStateComplete()) {
            // Shutdown is checked per source too, so a stop during a round ends it before the next
            // source.
            for (int index = 0; index < m_sourceCount && !shutdown->inShutdown(); ++index) {
                if (registry()->getIsSourceConnected(index)) {
                    continue;
                }
                serviceLogger()->info("Attempting reconnection for source index : {}", index);
                // A lost source is joined and torn down from the top stage before rebuilding, so
                // no stale object stays at its index.
                joinSamplingThread(index);
                cleanupForIncompleteSource(index, CLEAN_UP_OBJECTS_CREATED_TILL_PROCESSINGTHREADS);
                if (connectSource(index)) {
                    registerStatusProvidersForRest(index);
                }
            }
        }
        shutdown->sleepWhileNotShutdownQuestioned(SUPERVISION_PERIOD_MICROS);
    }
}

bool VantrelExecutor::initialize() {
    if (!getSourceInfo()) {
        serviceLogger()->critical(
            "VantrelExecutor::initialize() : Source information was not successully obtained "
            "from the settings.json for the Vantrel, shutting down application.");
        ShutdownEngine::instance()->triggerFailureShutdown();
        return false;
    }
    return true;
}

bool VantrelExecutor::getSourceInfo() {
    // The settings tree is handed to a callback that turns it into the source list.
    const sourcelist::SourceList list = SettingsHelper::getInstance()->readJsonTree(
        [](const Json::Value& settings) { return sourcelist::readSourceList(settings); });
    // Sources read before an error in the list stay registered.
    for (const sourcelist::Entry& source : list.sources) {
        registry()->addSource(
            source.name, source.address, source.type, source.samplingRate, source.nodes,
            source.position, source.addAxisToChannelName,
            {source.securityMode, source.securityPolicy, source.serverCertificateFingerprint});
    }
    if (!list.valid) {
        serviceLogger()->error(
            "getSourceInfo() : ERROR in Json file. VantrelSource not found or issue in the JSON "
            "key structure, please check.");
        return false;
    }
    // skipped is a text list; "[]" means no source was skipped, so the note is logged only in
    // other cases.
    if (list.skipped != "[]") {
        serviceLogger()->info("Note : {}. These sources will be skipped.", list.skipped);
    }
    // The count comes from the registry, so it covers every source added above, including those
    // added before an error.
    m_sourceCount = registry()->getSourceCount();
    serviceLogger()->info(
        "Source Information from settings.json has been successfully retrieved. Number of "
        "sources for the vantrel is : {}.",
        m_sourceCount);
    return true;
}

// The connected flag is set before the sampling thread starts (in the build), so a thread that
// ends at once marks the source disconnected after it, and the source is rebuilt.
bool VantrelExecutor::connectSource(int index) {
    const bool connected = initializeForEachSourceIndex(index);
    if (!connected) {
        serviceLogger()->info(
            "Error in creating a connection from vantrel to source : {}, source index : {}",
            registry()->getSource(index), index);
        // The failing stage has already cleaned up; the flag is set false so supervise picks the
        // source up again.
        registry()->setIsSourceConnected(false, index);
    }
    return connected;
}

bool VantrelExecutor::initializeForEachSourceIndex(int index) {
    // Each failure cleans up from the stage it reached and falls through to the earlier stages.
    // For example, a buffer failure passes INPUTBUFFERS, which removes any buffer and then the
    // description.
    if (!createDataDescriptors(index)) {
        serviceLogger()->error(
            "Data descriptors were not created successfully, shutting down application.");
        cleanupForIncompleteSource(index, CLEAN_UP_OBJECTS_CREATED_TILL_DATADESCRIPTOR);
        return false;
    }
    if (!createInputBuffers(index)) {
        serviceLogger()->error(
            "Input Buffer creation was not entirely successful, shutting down application.");
        cleanupForIncompleteSource(index, CLEAN_UP_OBJECTS_CREATED_TILL_INPUTBUFFERS);
        return false;
    }
    registry()->setIsSourceConnected(true, index);
    if (!createSamplingThreads(index)) {
        // A worker that started is waited for before its objects go; one that never started is
        // left alone by joinSamplingThread.
        joinSamplingThread(index);
        cleanupForIncompleteSource(index, CLEAN_UP_OBJECTS_CREATED_TILL_SAMPLINGTHREADS);
        return false;
    }
    if (!createProcessingThreadsForMQTT(index)) {
        serviceLogger()->error(
            "Processing threads creation was not entirely successful, shutting down application.");
        // The sampling thread runs on until it is told to stop; the service does not stop.
        if (DataSamplingThread* sampling = registry()->getSourceDataSamplingThread(index)) {
            sampling->requestStop();
        }
        joinSamplingThread(index);
        // The PROCESSINGTHREADS stage also removes a partly made processing thread along with
        // everything below it.
        cleanupForIncompleteSource(index, CLEAN_UP_OBJECTS_CREATED_TILL_PROCESSINGTHREADS);
        return false;
    }
    return true;
}

bool VantrelExecutor::createDataDescriptors(int index) {
    const std::string name = registry()->getSource(index);
    // Any std::exception is swallowed; success is judged only by whether the registry now holds a
    // description for the index.
    try {
        registry()->addSourceDataDescription(std::make_shared<GenericDataDescription>(index),
                                             index);
    } catch (const std::exception&) {
    }
    if (registry()->getSourceDataDescription(index) != nullptr) {
        serviceLogger()->info(
            "Data Descriptor object has been created successfully for source : {}, source index : "
            "{}",
            name, index);
        return true;
    }
    serviceLogger()->error(
        "Error creating Data Descriptor object for source : {}, source index : {}", name, index);
    return false;
}

bool VantrelExecutor::createInputBuffers(int index) {
    const std::string name = registry()->getSource(index);
    try {
        registry()->addSourceBufferMQTT(
            std::make_shared<GenericRingBuffer>(registry()->getRingBufferSize(), name + " (MQTT)",
                                                index),
            index);
    } catch (const std::exception&) {
    }
    if (registry()->getSourceBufferMQTT(index) != nullptr) {
        serviceLogger()->info(
            "MQTT buffers have been created successfully for source : {}, source index : {}", name,
            index);
        return true;
    }
    serviceLogger()->error(
        "Error creating Generic Ring Buffer instance for source : {}, source index : {}", name,
        index);
    return false;
}

bool VantrelExecutor::createSamplingThreads(int index) {
    const std::string name = registry()->getSource(index);
    try {
        // The thread takes the source type, the MQTT buffer and the description from the earlier
        // stages, so those have to exist before this step.
        DataSamplingThread* thread = registry()->addSourceDataSamplingThread(
            std::make_shared<DataSamplingThread>(
                index, registry()->getSourceType(index), registry()->getSourceBufferMQTT(index),
                registry()->getPointerToSourceDataDescription(index)),
            index);
        if (thread == nullptr) {
            serviceLogger()->error(
                "Error creating Sampling thread for source : {}, source index : {}", name, index);
            return false;
        }
        // A failed initializeSampling is reported only by false; the caller joins and cleans up.
        if (!thread->initializeSampling()) {
            return false;
        }
    } catch (const std::exception& e) {
        serviceLogger()->error("Sampling thread of source {} could not be started: {}", name,
                               e.what());
        return false;
    }
    serviceLogger()->info(
        "Data Sampling thread has been successfully started for source : {}, source index : {}",
        name, index);
    return true;
}

bool VantrelExecutor::createProcessingThreadsForMQTT(int index) {
    const std::string name = registry()->getSource(index);
    try {
        DataProcessingThread* thread = registry()->addSourceDataProcessingThreadForMQTT(
            std::make_shared<DataProcessingThread>(index, processing::MQTT,
                                                   registry()->getSourceBufferMQTT(index),
                                                   registry()->getSourceDataDescription(index)),
            index);
        // A null thread and a failed initializeProcessing both reach the common error below.
        if (thread != nullptr && thread->initializeProcessing()) {
            serviceLogger()->info(
                "MQTT Data Processing thread has been successfully started for source : {}, source "
                "index : {}",
                name, index);
            serviceLogger()->info(
                "VantrelExecutor::initialize() : Initialization completed successfully for index "
                "{}.",
                index);
            return true;
        }
    } catch (const std::exception&) {
    }
    serviceLogger()->error(
        "Error creating Processing thread for MQTT for source : {}, source index : {}", name,
        index);
    return false;
}

// stage picks where unwinding starts. Each case falls through, so objects go in the reverse order
// of their creation, and each status provider leaves REST before its owner is removed. Values
// outside 1 to 4, such as CLEAN_UP_NO_CLEANUP_REQUIRED, do nothing.
void VantrelExecutor::cleanupForIncompleteSource(int index, int stage) {
    StatusEngineRest* rest = StatusEngineRest::getInstance();
    switch (stage) {
        case CLEAN_UP_OBJECTS_CREATED_TILL_PROCESSINGTHREADS:
            if (StatusProvider* p = registry()->getProcessingThreadMQTTStatusProvider(index)) {
                rest->unRegisterStatusProvider(p);
            }
            registry()->cleanUpProcessingThreads(index);
            [[fallthrough]];
        case CLEAN_UP_OBJECTS_CREATED_TILL_SAMPLINGTHREADS:
            if (StatusProvider* p = registry()->getSamplingThreadStatusProvider(index)) {
                rest->unRegisterStatusProvider(p);
            }
            registry()->cleanUpSamplingThread(index);
            [[fallthrough]];
        case CLEAN_UP_OBJECTS_CREATED_TILL_INPUTBUFFERS:
            if (StatusProvider* p = registry()->getBufferMQTTStatusProvider(index)) {
                rest->unRegisterStatusProvider(p);
            }
            registry()->cleanUpSourceBuffers(index);
            [[fallthrough]];
        case CLEAN_UP_OBJECTS_CREATED_TILL_DATADESCRIPTOR:
            registry()->cleanUpDataDescription(index);
            break;
        default:
            break;
    }
}

// The sampling thread stops the processing side on its way out, so it has to end before any
// pipeline object of its source is removed.
void VantrelExecutor::joinSamplingThread(int index) {
    DataSamplingThread* sampling = registry()->getSourceDataSamplingThread(index);
    if (sampling == nullptr) {
        return;
    }
    WorkerThread& worker = sampling->worker();
    // A worker that never started has no thread to join, so only the log line is written.
    if (!worker.started()) {
        serviceLogger()->info(
            "The {} thread of source index {} has returned as a nullptr and joined.", "sampling",
            index);
    } else {
        worker.join();
        serviceLogger()->info(
            "The {} thread of source index {} has completed execution and joined the main thread.",
            "sampling", index);
    }
}

void VantrelExecutor::registerStatusProvidersForRest(int index) {
    StatusEngineRest* rest = StatusEngineRest::getInstance();
    // The engine holds these raw pointers until cleanupForIncompleteSource unregisters them, which
    // happens before their objects are removed.
    rest->registerStatusProvider(registry()->getSamplingThreadStatusProvider(index));
    rest->registerStatusProvider(registry()->getBufferMQTTStatusProvider(index));
    rest->registerStatusProvider(registry()->getProcessingThreadMQTTStatusProvider(index));
    std::this_thread::sleep_for(REGISTRATION_PAUSE);
}

namespace {

// The machine's state that the status engines show: disc and inode usage, the service's data
// folders, the processes. Fixed commands; nothing in them comes from outside.
std::vector<std::unique_ptr<CommandSource>> machineCommandSources() {
    // Each command runs through /bin/bash -c, so the shell expands the "-i" option and the du
    // glob.
    const std::pair<const char*, const char*> commands[] = {
        {"Information on disc usage", "df"},
        {"Information on inode usage", "df -i"},
        {"Information on disc usage for /var/vesk subfolders", "du -sh /var/vesk/*/*"},
        {"top", "top -bHn1"},
    };
    std::vector<std::unique_ptr<CommandSource>> sources;
    for (const auto& [name, command] : commands) {
        sources.push_back(std::make_unique<CommandSource>(
            name, std::vector<std::string>{"/bin/bash", "-c", command}));
    }
    return sources;
}

}  // namespace

void VantrelExecutor::registerOtherStatusProvidersForRest() {
    StatusEngineRest* rest = StatusEngineRest::getInstance();
    // RuntimeTests is a singleton not owned here, and stopChecks does not unregister it.
    rest->registerStatusProvider(RuntimeTests::instance());
    // Each engine gets its own set of command sources, owned here and unregistered in stopChecks.
    m_restCommandSources = machineCommandSources();
    for (auto& source : m_restCommandSources) rest->registerStatusProvider(source.get());
}

void VantrelExecutor::registerStatusProvidersForLogger() {
    // The same pause as after each REST registration, taken before the logger registration starts.
    std::this_thread::sleep_for(REGISTRATION_PAUSE);
    StatusEngineLogger* logger = StatusEngineLogger::getInstance();
    m_loggerCommandSources = machineCommandSources();
    for (auto& source : m_loggerCommandSources) logger->registerStatusProvider(source.get());
}
