/*
 * Reads the monitor's settings, then on its own worker thread builds the PostgreSQL backend,
 * connects, creates both tables, starts the retention cleaner and runs one write cycle per period
 * until a stop. Each cycle reads the self-diagnosis document, derives a status from its severities
 * and inserts one row into each table. A failed write shows up as the backend's own diagnosis
 * message, and an exception shows up as the loop-failed message. m_stopMutex pairs the
 * destructor's stop request with the thread's creation of the backend, so a backend made just
 * before a stop still receives stop(). Teardown joins the thread first, then drops the cleaner,
 * then the backend.
 */
#include "monitor/StatusMonitor.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "settings/SettingsHelper.h"

namespace {

// Used when statusMonitor.writePeriodInSeconds is missing.
constexpr int DEFAULT_CYCLE_SECONDS = 60;

constexpr const char* STATUS_TABLE = "statustable";
constexpr const char* SELFDIAGNOSIS_TABLE = "selfdiagnosisinformation";
constexpr const char* SELFDIAGNOSIS_KEY = "id";

std::string styled(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

}  // namespace

const std::vector<std::string> StatusMonitor::statusTableColumns = {
    "customerid", "machineid", "softwareid", "status", "timeofpolling", "lastwrite"};
const std::vector<std::string> StatusMonitor::statusTableDataType = {"TEXT",    "TEXT",   "TEXT",
                                                                     "INTEGER", "BIGINT", "BIGINT"};
const std::vector<std::string> StatusMonitor::selfdiagnosisColumns = {"id", "selfdiagnosismessage",
                                                                      "lastwrite"};
const std::vector<std::string> StatusMonitor::selfdiagnosisDataType = {"TEXT", "JSON", "BIGINT"};

StatusMonitor::Config StatusMonitor::readConfig(SettingsHelper& settings) {
    const Config defaults;
    Config config;
    config.customerId =
        settings.getString("statusMonitor.identifiers.customerId", defaults.customerId);
    config.machineId =
        settings.getString("statusMonitor.identifiers.machineId", defaults.machineId);
    const int cycleSeconds =
        settings.getInt("statusMonitor.writePeriodInSeconds", DEFAULT_CYCLE_SECONDS);
    // Zero or negative settings are raised to one second, for example -5 gives a one-second
    // period, so the loop never runs without a pause.
    config.cyclePeriod = std::chrono::seconds(std::max(cycleSeconds, 1));
    config.database = PostgresBackend::readConnectionDetails(settings);
    config.retention = StatusMonitorClearDatabase::readRetention(settings);
    return config;
}

StatusMonitor::StatusMonitor(std::string softwareId)
    : StatusMonitor(std::move(softwareId), readConfig(*SettingsHelper::getInstance()),
                    Environment()) {}

// The resolved diagnosis and shutdown pointers are passed on through m_environment, so the backend
// and the cleaner report to the same engines as the monitor.
StatusMonitor::StatusMonitor(std::string softwareId, Config config, Environment environment)
    : m_customerId(config.customerId),
      m_machineID(config.machineId),
      m_softwareId(std::move(softwareId)),
      m_config(std::move(config)),
      m_diagnosis(environment.services.diagnosisOrProcess()),
      m_shutdown(environment.services.shutdownOrProcess()),
      m_environment{Services{nullptr, m_diagnosis, m_shutdown}, environment.timing},
      m_worker(m_shutdown) {
    // m_worker is the last member, so the thread starts only after every field it reads has been
    // initialised.
    m_worker.start([this] { controllerThread(); });
}

StatusMonitor::~StatusMonitor() {
    {
        // The stop request and the backend's stop() happen under the same lock the thread holds
        // while creating the backend, so either the thread sees the request and creates nothing,
        // or the backend already exists and is stopped here.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_worker.requestStop();
        if (m_dbObject) {
            m_dbObject->stop();
        }
    }
    // Joins the thread before anything it uses is destroyed.
    m_worker.stop();
    // The cleaner goes before the backend because it holds a raw pointer to it and its thread may
    // be inside executeQuery.
    m_clearDatabaseObject.reset();
    m_dbObject.reset();
    serviceLogger()->info("StatusMonitor destructor called, resources cleaned up.");
}

void StatusMonitor::controllerThread() {
    serviceLogger()->info("StatusMonitor controller thread started.");
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        if (!m_worker.stopRequested()) {
            m_dbObject = std::make_unique<PostgresBackend>(
                m_config.database,
                PostgresBackend::Environment{m_environment.services, m_environment.timing});
        }
    }
    if (m_dbObject) {
        // The result is ignored: a failed connect is raised as 1601 by the backend and its
        // keep-alive thread keeps retrying.
        m_dbObject->connect();
        // The tables exist before the cleaner's first cycle deletes from them: on a fresh
        // database that cycle would otherwise fail and the first rows would carry its 1602.
        createTables();
    }
    // No cleaner is started when a stop arrived during connecting.
    if (m_dbObject && !m_worker.stopRequested()) {
        m_clearDatabaseObject = std::make_unique<StatusMonitorClearDatabase>(
            m_dbObject.get(), m_config.retention, m_environment.services);
    }
    while (m_dbObject && !m_worker.stopRequested()) {
        runCycle();
        m_worker.waitFor(m_config.cyclePeriod);
    }
    serviceLogger()->info("StatusMonitor controller thread exiting.");
}

// The polling time is set before the document is read, so after a failed read the rows still carry
// a new polling time, with the last document and status that were read successfully.
void StatusMonitor::runCycle() {
    try {
        // Repeated every cycle so that tables dropped while running are made again.
        createTables();
        getSoftwareStatus();
        const std::string polling = std::to_string(m_timeofPolling);
        // A failed insert returns false and raises 1604 in the backend rather than throwing, so it
        // does not stop the second insert or the clearing of 1502 below.
        m_dbObject->insertValues(
            STATUS_TABLE, statusTableColumns,
            {m_customerId, m_machineID, m_softwareId, std::to_string(m_softwareStatus), polling,
             currentMicroTimestamp()});
        m_dbObject->insertValues(
            SELFDIAGNOSIS_TABLE, selfdiagnosisColumns,
            {m_customerId + "_" + m_machineID + "_" + m_softwareId + "_" + polling,
             styled(m_selfDiagnosisMessage), currentMicroTimestamp()});
        m_diagnosis->clearSelfDiagnosisMessageByNumber(diagnosis::STATUS_MONITOR_LOOP_FAILED,
                                                       false);
    } catch (const std::exception& e) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::STATUS_MONITOR_LOOP_FAILED,
            std::string("Exception occurred inside status monitoring loop: ") + e.what(),
            RuntimeTests::CRITICAL);
    }
}

void StatusMonitor::createTables() {
    m_dbObject->createTableIfNotExists(STATUS_TABLE, statusTableColumns, statusTableDataType, "");
    m_dbObject->createTableIfNotExists(SELFDIAGNOSIS_TABLE, selfdiagnosisColumns,
                                       selfdiagnosisDataType, SELFDIAGNOSIS_KEY);
}

// Parses the self-diagnosis text as JSON and keeps it, with status 0 when isAllNonCritical() holds
// and -1 otherwise. On any failure the previous document and status stay as they were and 1501 is
// raised.
bool StatusMonitor::getSoftwareStatus() {
    m_timeofPolling = RuntimeTests::systemClockMicros();
    try {
        std::string text = m_diagnosis->status();
        // The document keeps no single quote (a message text may hold one).
        text.erase(std::remove(text.begin(), text.end(), '\''), text.end());
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        Json::Value document;
        std::string errors;
        std::istringstream in(text);
        if (!Json::parseFromStream(builder, in, &document, &errors)) {
            m_diagnosis->notifyNewSelfDiagnosisMessage(
                diagnosis::STATUS_MONITOR_DIAGNOSIS_READ_FAILED,
                "Failed to parse JSON from SelfDiagnosisEngine: " + errors, RuntimeTests::CRITICAL);
            return false;
        }
        m_selfDiagnosisMessage = document;
        serviceLogger()->info("SelfDiagnosis JSON: {}", styled(document));
        m_softwareStatus = m_diagnosis->isAllNonCritical() ? 0 : -1;
        m_diagnosis->clearSelfDiagnosisMessageByNumber(
            diagnosis::STATUS_MONITOR_DIAGNOSIS_READ_FAILED, false);
        return true;
    } catch (const std::exception& e) {
        m_diagnosis->notifyNewSelfDiagnosisMessage(
            diagnosis::STATUS_MONITOR_DIAGNOSIS_READ_FAILED,
            std::string("Exception occurred while getting software status: ") + e.what(),
            RuntimeTests::CRITICAL);
        return false;
    }
}

// Returned as decimal text because the backend sends every value as a string parameter.
std::string StatusMonitor::currentMicroTimestamp() {
    return std::to_string(RuntimeTests::systemClockMicros());
}
