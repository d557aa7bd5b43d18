#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/WorkerThread.h"
#include "model/Services.h"
#include "monitor/PostgresBackend.h"
#include "monitor/StatusMonitorClearDatabase.h"

class RuntimeTests;
class SettingsHelper;
class ShutdownEngine;

// Writes the service's health into PostgreSQL once a minute: a row in statustable (status 0
// when no active self-diagnosis message is CRITICAL, -1 otherwise) and a row with the whole
// self-diagnosis document in selfdiagnosisinformation. Its thread creates the backend and the
// retention cleaner, so both exist only while the monitor runs; rows that cannot be written
// are not kept for later. 1501 when the document cannot be read, 1502 when a cycle throws.
//
// The monitor's work runs on its own thread and the backend's; nothing of it ever runs on a
// thread of the data path.
class StatusMonitor {
  public:
    // statustable, no primary key.
    static const std::vector<std::string> statusTableColumns;
    static const std::vector<std::string> statusTableDataType;
    // selfdiagnosisinformation, primary key id.
    static const std::vector<std::string> selfdiagnosisColumns;
    static const std::vector<std::string> selfdiagnosisDataType;

    struct Config {
        std::string customerId = "testCustomer";  // statusMonitor.identifiers.customerId
        std::string machineId = "testMachine";    // statusMonitor.identifiers.machineId
        // From one cycle to the next (statusMonitor.writePeriodInSeconds).
        std::chrono::milliseconds cyclePeriod{60000};
        PostgresBackend::ConnectionDetails database;
        StatusMonitorClearDatabase::Retention retention;
    };

    // What the monitor works with; null members mean the service's own.
    struct Environment {
        Services services;  // the registry is not used
        PostgresBackend::Timing timing;
    };

    // Every setting of the monitor, its backend and its cleaner (written with their defaults
    // when missing). The cycle period is at least one second.
    static Config readConfig(SettingsHelper& settings);

    // From the process settings, with the service's registry and shutdown engine.
    explicit StatusMonitor(std::string softwareId);
    StatusMonitor(std::string softwareId, Config config, Environment environment);
    // Stops the monitor thread, joins it, then destroys the cleaner and the backend.
    ~StatusMonitor();
    StatusMonitor(const StatusMonitor&) = delete;
    StatusMonitor& operator=(const StatusMonitor&) = delete;

    // Reads the self-diagnosis document and its severity summary; true when it was read.
    bool getSoftwareStatus();
    // Now in microseconds since the Unix epoch, decimal.
    static std::string currentMicroTimestamp();

  private:
    void controllerThread();
    void runCycle();
    // Both tables, if they do not exist yet.
    void createTables();

    std::unique_ptr<PostgresBackend> m_dbObject;
    std::unique_ptr<StatusMonitorClearDatabase> m_clearDatabaseObject;
    const std::string m_customerId;
    const std::string m_machineID;
    const std::string m_softwareId;
    int m_softwareStatus = 0;
    int64_t m_timeofPolling = 0;  // microseconds since the Unix epoch of the last read attempt
    Json::Value m_selfDiagnosisMessage;

    const Config m_config;
    RuntimeTests* const m_diagnosis;
    ShutdownEngine* const m_shutdown;
    const Environment m_environment;

    // Guards the stop request and the creation of the backend, so a stop reaches a backend
    // that is still connecting.
    std::mutex m_stopMutex;

    WorkerThread m_worker;
};
