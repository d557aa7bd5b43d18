#pragma once

#include <chrono>

#include "frame/WorkerThread.h"
#include "model/Services.h"

class PostgresBackend;
class RuntimeTests;
class SettingsHelper;
class ShutdownEngine;

// Deletes the rows of the status monitor's two tables whose lastwrite is older than the
// retention time, once at start and then every clearing period. The comparison runs on the
// server, against its own clock, in microseconds; the retention time goes as a statement
// parameter. 1701 when there is no database object or a cycle throws.
class StatusMonitorClearDatabase {
  public:
    struct Retention {
        int retentionTimeInDays = 14;          // statusMonitor.dataRetention.retentionTimeInDays
        float clearingPeriodInSeconds = 3600;  // statusMonitor.dataRetention.clearingPeriod
    };

    // A period below this is taken as this, so the cleaner never spins.
    static constexpr std::chrono::seconds MINIMUM_CLEARING_PERIOD{1};

    // The retention settings (written with their defaults when missing).
    static Retention readRetention(SettingsHelper& settings);

    // Starts the retention thread; dbObject is not owned and must outlive the cleaner.
    StatusMonitorClearDatabase(PostgresBackend* dbObject, Retention retention, Services services);
    // Stops and joins the retention thread.
    ~StatusMonitorClearDatabase();
    StatusMonitorClearDatabase(const StatusMonitorClearDatabase&) = delete;
    StatusMonitorClearDatabase& operator=(const StatusMonitorClearDatabase&) = delete;

  private:
    void controllerThread();
    void runCycle();

    PostgresBackend* const m_dbObject;
    const int m_resetTimeInDays;
    const float m_sleepTimeInSeconds;
    RuntimeTests* const m_diagnosis;

    WorkerThread m_worker;
};
