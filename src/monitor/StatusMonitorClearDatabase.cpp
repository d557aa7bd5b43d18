/*
 * Runs the retention cleaner's own thread, which deletes rows older than the retention time from
 * both status monitor tables. It does this once at start and then after every clearing period. The
 * clearing period is clamped to between one second and one year before the loop begins. Each
 * delete goes through the shared PostgresBackend, with the retention in seconds as its only
 * parameter, and the server compares lastwrite in microseconds against its own clock. The backend
 * pointer is borrowed, so the destructor's join must finish before the backend is destroyed.
 */
#include "monitor/StatusMonitorClearDatabase.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "monitor/PostgresBackend.h"
#include "settings/SettingsHelper.h"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
// Longer periods are taken as this one (a year), far inside the clock's range.
constexpr double MAXIMUM_CLEARING_PERIOD_SECONDS = 365.0 * 86400;

// The tables of the status monitor, each with the column of its write time (microseconds).
constexpr const char* DELETE_OLD_STATUS_ROWS =
    "DELETE FROM statustable WHERE lastwrite < (EXTRACT(EPOCH FROM NOW()) - $1::bigint) * "
    "1000000";
// For example, with 1209600 the server deletes rows whose lastwrite lies more than
// 1,209,600,000,000 microseconds before NOW().
constexpr const char* DELETE_OLD_SELFDIAGNOSIS_ROWS =
    "DELETE FROM selfdiagnosisinformation WHERE lastwrite < (EXTRACT(EPOCH FROM NOW()) - "
    "$1::bigint) * 1000000";

}  // namespace

StatusMonitorClearDatabase::Retention StatusMonitorClearDatabase::readRetention(
    SettingsHelper& settings) {
    const Retention defaults;
    return {settings.getInt("statusMonitor.dataRetention.retentionTimeInDays",
                            defaults.retentionTimeInDays),
            settings.getFloat("statusMonitor.dataRetention.clearingPeriod",
                              defaults.clearingPeriodInSeconds)};
}

StatusMonitorClearDatabase::StatusMonitorClearDatabase(PostgresBackend* dbObject,
                                                       Retention retention, Services services)
    : m_dbObject(dbObject),
      m_resetTimeInDays(retention.retentionTimeInDays),
      m_sleepTimeInSeconds(retention.clearingPeriodInSeconds),
      m_diagnosis(services.diagnosisOrProcess()),
      m_worker(services.shutdownOrProcess()) {
    m_worker.start([this] { controllerThread(); });
}

// Joins the thread, so no cycle can still use the borrowed backend once this returns.
StatusMonitorClearDatabase::~StatusMonitorClearDatabase() { m_worker.stop(); }

void StatusMonitorClearDatabase::controllerThread() {
    serviceLogger()->info("StatusMonitorClearDatabase controller thread started.");
    // Not-a-number and anything below the minimum count as the minimum.
    const double seconds =
        m_sleepTimeInSeconds >= 1.0F
            ? std::min(static_cast<double>(m_sleepTimeInSeconds), MAXIMUM_CLEARING_PERIOD_SECONDS)
            : static_cast<double>(MINIMUM_CLEARING_PERIOD.count());
    // Converts fractional seconds to the steady clock's own tick count, so a period such as 1.5 s
    // is kept exactly rather than truncated.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    // The first cycle runs at once, before any wait.
    while (!m_worker.stopRequested()) {
        runCycle();
        m_worker.waitFor(period);
    }
    serviceLogger()->info("StatusMonitorClearDatabase controller thread exiting.");
}

void StatusMonitorClearDatabase::runCycle() {
    try {
        // Multiplied in 64 bits: 30000 days give 2,592,000,000 seconds, which would overflow a
        // 32-bit int.
        const std::string retentionSeconds =
            std::to_string(static_cast<int64_t>(m_resetTimeInDays) * SECONDS_PER_DAY);
        if (m_dbObject == nullptr) {
            m_diagnosis->notifyNewSelfDiagnosisMessage(diagnosis::RETENTION_CLEANUP_FAILED,
                                                       diagnosis::text::RETENTION_DATABASE_MISSING,
                                                       RuntimeTests::CRITICAL);
            return;
        }
        // Results are not checked. A failed delete raises 1602 in the backend and is retried next
        // period, and 1701 is still cleared below.
        m_dbObject->executeQuery(DELETE_OLD_STATUS_ROWS, {retentionSeconds});
        m_dbObject->executeQuery(DELETE_OLD_SELFDIAGNOSIS_ROWS, {retentionSeconds});
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::RETENTION_CLEANUP_FAILED, false);
    } catch (const std::exception& e) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::RETENTION_CLEANUP_FAILED,
            std::string("Exception occurred in clearing database: ") + e.what(),
            RuntimeTests::CRITICAL);
    }
}
