/*
 * Keeps one libpq connection to a Postgres server and runs statements on it for the status
 * monitor. A worker thread, started by the constructor, pings the server every ping period and
 * reconnects when the ping fails. Every network step uses libpq's non-blocking calls, bounded by a
 * deadline and cut short by the worker's stop. Two locks cooperate: m_connectMutex lets only one
 * connection attempt run at a time, and m_connMutex guards m_conn while statements use it. The
 * atomic m_connStatus gives public calls a lock-free first check, and each failure raises a
 * critical self-diagnosis code that a later success clears.
 */
#include "monitor/PostgresBackend.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>

#include "diagnosis/DiagnosisCodes.h"
#include "diagnosis/RuntimeTests.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "settings/SettingsHelper.h"

namespace {

// Frees each libpq result when its Result goes out of scope, so every early return in
// intern_execute releases what it has taken.
struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Installed by openConnection as the notice processor; it drops every server notice.
void ignoreNotice(void* /*argument*/, const char* /*message*/) {}

// libpq texts end with a line break.
std::string trimmed(std::string text) {
    // For an all-blank text, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // text is erased; "FATAL: x\n" becomes "FATAL: x".
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text;
}

// Whole seconds are shown as seconds, anything else in milliseconds: 5000 ms gives "5 s", 1500 ms
// gives "1500 ms".
std::string seconds(std::chrono::milliseconds duration) {
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

// Table and column names: a letter or underscore, then letters, digits and underscores.
void requirePlainName(const std::string& name) {
    // Only ASCII letters, digits and underscore are accepted, whatever the locale.
    const auto isWordChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    // These names are pasted into SQL text, so only word characters may appear: "", "1abc" and
    // "my-table" are all rejected, while "_t1" passes.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9') ||
        !std::all_of(name.begin(), name.end(), isWordChar)) {
        throw std::invalid_argument("\"" + name + "\" is not a plain table or column name");
    }
}

// Column types: words of letters and digits, separated by single blanks (BIGINT, DOUBLE
// PRECISION).
void requirePlainType(const std::string& type) {
    // Starting as true rejects a leading blank, and the same flag also rejects two blanks in a
    // row: "DOUBLE  PRECISION" fails and "VARCHAR(10)" fails on the bracket.
    bool previousBlank = true;
    for (char c : type) {
        const bool blank = c == ' ';
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if ((!blank && !word) || (blank && previousBlank)) {
            throw std::invalid_argument("\"" + type + "\" is not a plain column type");
        }
        previousBlank = blank;
    }
    // Catches a trailing blank and also the empty type, for which the loop never runs.
    if (previousBlank) {
        throw std::invalid_argument("\"" + type + "\" is not a plain column type");
    }
}

// Joins the items with ", ": {"a", "b"} gives "a, b", and no items give "".
std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

}  // namespace

// Each setting falls back to the matching field of a default-constructed ConnectionDetails.
PostgresBackend::ConnectionDetails PostgresBackend::readConnectionDetails(
    SettingsHelper& settings) {
    const ConnectionDetails defaults;
    ConnectionDetails details;
    details.username = settings.getString("statusMonitor.postgres.username", defaults.username);
    details.password = settings.getString("statusMonitor.postgres.password", defaults.password);
    details.address = settings.getString("statusMonitor.postgres.host", defaults.address);
    details.port = settings.getInt("statusMonitor.postgres.port", defaults.port);
    details.database = settings.getString("statusMonitor.postgres.databaseName", defaults.database);
    return details;
}

PostgresBackend::PostgresBackend(ConnectionDetails details, Environment environment)
    : m_details(std::move(details)),
      m_diagnosis(environment.services.diagnosisOrProcess()),
      m_shutdown(environment.services.shutdownOrProcess()),
      m_timing(environment.timing),
      m_worker(m_shutdown) {
    // The controller thread starts here, so keepAlive may open the connection before any caller
    // calls connect().
    m_worker.start([this] { controllerThread(); });
}

PostgresBackend::~PostgresBackend() {
    // The worker is stopped before the connection is closed, so the controller thread cannot open
    // a new connection after the close.
    m_worker.stop();
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        intern_close();
    }
    serviceLogger()->info("PostgresBackend destructor called, resources cleaned up.");
}

// This only asks for a stop; waits in waitForSocket notice it through the stop descriptor, or
// within a tenth of a second when there is none.
void PostgresBackend::stop() { m_worker.requestStop(); }

bool PostgresBackend::stopQuestioned() const { return m_worker.stopRequested(); }

void PostgresBackend::controllerThread() {
    serviceLogger()->info(
        "[PostgresBackend] Controlling thread of postgres database backend comes up..");
    while (!stopQuestioned()) {
        keepAlive();
        m_worker.waitFor(m_timing.pingPeriod);
    }
    serviceLogger()->info(
        "[PostgresBackend] Controlling thread of postgres database backend goes down");
}

// Holds m_connectMutex for the whole ping and reconnect, so an explicit connect() waits instead of
// racing this one. A failed ping closes what is left of the connection before a new attempt is
// made, and a stop skips the attempt.
void PostgresBackend::keepAlive() {
    std::unique_lock<std::mutex> attempt(m_connectMutex);
    // Asked after taking the attempt lock: a connect() that has just finished is not repeated.
    if (isBackendPingable()) {
        // A connect that came back within the hold time of the last failure could not clear
        // 1601; the connection answering now does.
        clear(diagnosis::POSTGRES_CONNECT_FAILED);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        intern_close();
    }
    if (!stopQuestioned()) {
        intern_connect();
    }
}

// Returns READY once the socket shows the wanted events, or once it shows an error or hang-up,
// which libpq then reports. The wait runs in slices up to the deadline: with no stop descriptor
// and 250 ms left, the slices are 100, 100 and 50 ms.
PostgresBackend::WaitResult PostgresBackend::waitForSocket(int socket, short events,
                                                           Deadline deadline) const {
    if (socket < 0) {
        return WaitResult::FAILED;
    }
    while (true) {
        if (stopQuestioned()) {
            return WaitResult::STOPPED;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return WaitResult::TIMED_OUT;
        }
        // The stop's descriptor ends the wait at once (without one, a stop is looked for every
        // tenth of a second); a poll(2) timeout is an int.
        const std::chrono::steady_clock::duration longest =
            m_worker.stopDescriptor() >= 0
                ? std::chrono::steady_clock::duration(std::chrono::hours(24))
                : std::chrono::milliseconds(100);
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, longest);
        // POSIX poll ignores an entry with a negative descriptor, so a missing stop descriptor
        // adds nothing to the wait.
        pollfd descriptors[2] = {{socket, events, 0}, {m_worker.stopDescriptor(), POLLIN, 0}};
        const int ready =
            ::poll(descriptors, 2,
                   static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        // A signal on the stop descriptor alone does not return here; the loop goes round and
        // stopQuestioned reports STOPPED.
        if (ready > 0 && descriptors[0].revents != 0) {
            return WaitResult::READY;
        }
        // An interrupted poll is retried. A zero result means the slice ran out, and the loop goes
        // back to check the deadline.
        if (ready < 0 && errno != EINTR) {
            return WaitResult::FAILED;
        }
    }
}

// Opens a connection step by step with PQconnectStartParams and PQconnectPoll, so no step can
// block past the connect timeout. It returns an owned connection, or null with error set; stopped
// tells a stop apart from a failure.
pg_conn* PostgresBackend::openConnection(std::string& error, bool& stopped) const {
    stopped = false;
    const std::string port = std::to_string(m_details.port);
    // Keywords and values, never one connection string: no value can add or change a keyword.
    const char* const keywords[] = {
        "host", "port", "dbname", "user", "password", "application_name", nullptr};
    const char* const values[] = {m_details.address.c_str(),
                                  port.c_str(),
                                  m_details.database.c_str(),
                                  m_details.username.c_str(),
                                  m_details.password.c_str(),
                                  "Vantrel",
                                  nullptr};
    PGconn* conn = PQconnectStartParams(keywords, values, 0);
    if (conn == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    const Deadline deadline = std::chrono::steady_clock::now() + m_timing.connectTimeout;
    // libpq's polling protocol starts as if PGRES_POLLING_WRITING had been returned, so the first
    // wait is for the socket to become writable.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
           state != PGRES_POLLING_FAILED) {
        const short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
        const WaitResult wait = waitForSocket(PQsocket(conn), events, deadline);
        if (wait == WaitResult::STOPPED) {
            stopped = true;
            error = "the connection attempt was ended by the service's stop";
            PQfinish(conn);
            return nullptr;
        }
        if (wait == WaitResult::TIMED_OUT) {
            error = "no answer from the server within " + seconds(m_timing.connectTimeout);
            PQfinish(conn);
            return nullptr;
        }
        state = PQconnectPoll(conn);
    }
    // A failed poll leaves the status at CONNECTION_BAD, and libpq's own message then becomes the
    // error.
    if (PQstatus(conn) != CONNECTION_OK) {
        error = trimmed(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    // Sending must never block either.
    PQsetnonblocking(conn, 1);
    // The server's notices ("relation ... already exists, skipping") are no concern of the
    // service; libpq would print them on standard error.
    PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
    return conn;
}

bool PostgresBackend::connect() {
    std::lock_guard<std::mutex> attempt(m_connectMutex);
    return intern_connect();
}

// The caller must hold m_connectMutex. The new connection is opened outside m_connMutex, so
// statements keep using the old one for the whole attempt. A failure still replaces the old
// connection with null.
bool PostgresBackend::intern_connect() {
    serviceLogger()->info("[PostgresBackend] connect() entered\n");
    std::string error;
    bool stopped = false;
    PGconn* conn = openConnection(error, stopped);
    {
        // The old connection is replaced in one step: a statement never sees a gap.
        std::lock_guard<std::mutex> lock(m_connMutex);
        if (m_conn != nullptr) {
            PQfinish(m_conn);
        }
        m_conn = conn;
        m_connStatus.store(conn != nullptr ? STATE_CONNECTION_CONNECTED
                                           : STATE_CONNECTION_NOT_CONNECTED);
    }
    if (conn == nullptr) {
        // An attempt ended by the stop is not a fault, so nothing is raised for it.
        if (!stopped) {
            raise(diagnosis::POSTGRES_CONNECT_FAILED,
                  "Unable to connect with Postgres backend. Error is " + error);
        }
        return false;
    }
    serviceLogger()->info("[PostgresBackend] Connection successful.\n");
    clear(diagnosis::POSTGRES_CONNECT_FAILED);
    return true;
}

// The caller must hold m_connMutex, or be the destructor with it held. The status drops first, so
// public calls stop trying this connection.
void PostgresBackend::intern_close() {
    m_connStatus.store(STATE_CONNECTION_NOT_CONNECTED);
    if (m_conn != nullptr) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
}

// The caller must hold m_connMutex with m_conn set. All parameters are sent as text, with types
// left for the server to infer; the c_str pointers stay valid while parameters lives.
bool PostgresBackend::intern_execute(const std::string& query,
                                     const std::vector<std::string>& parameters, int expectedStatus,
                                     std::string& error) {
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) {
        values.push_back(parameter.c_str());
    }
    if (PQsendQueryParams(m_conn, query.c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0) == 0) {
        error = trimmed(PQerrorMessage(m_conn));
        if (PQstatus(m_conn) != CONNECTION_OK) {
            intern_close();
        }
        return false;
    }
    const Deadline deadline = std::chrono::steady_clock::now() + m_timing.statementTimeout;
    // Every result of the statement has to be taken before the connection is free again; the
    // first one that is not the expected status decides.
    Result outcome;
    // In non-blocking mode PQflush returns 1 while data is still queued, so writability is watched
    // until it returns 0.
    bool sent = false;
    while (true) {
        if (!sent) {
            const int flushed = PQflush(m_conn);
            if (flushed < 0) {
                error = trimmed(PQerrorMessage(m_conn));
                intern_close();
                return false;
            }
            sent = flushed == 0;
        }
        if (PQconsumeInput(m_conn) == 0) {
            error = trimmed(PQerrorMessage(m_conn));
            intern_close();
            return false;
        }
        // While PQisBusy reports 0, PQgetResult cannot block. A null result marks the end of the
        // statement's results.
        while (PQisBusy(m_conn) == 0) {
            Result result(PQgetResult(m_conn));
            if (!result) {
                if (!outcome) {
                    error = "no result";
                    return false;
                }
                if (PQresultStatus(outcome.get()) == expectedStatus) {
                    return true;
                }
                error = trimmed(PQresultErrorMessage(outcome.get()));
                if (error.empty()) {
                    error = std::string("unexpected result ") +
                            PQresStatus(PQresultStatus(outcome.get()));
                }
                if (PQstatus(m_conn) != CONNECTION_OK) {
                    intern_close();
                }
                return false;
            }
            // The first result is kept and is replaced only while it still has the expected
            // status. With results OK then ERROR, the ERROR is reported; with ERROR then OK, the
            // ERROR stays.
            if (!outcome || PQresultStatus(outcome.get()) == expectedStatus) {
                outcome = std::move(result);
            }
        }
        const short events = sent ? POLLIN : static_cast<short>(POLLIN | POLLOUT);
        const WaitResult wait = waitForSocket(PQsocket(m_conn), events, deadline);
        if (wait == WaitResult::READY) {
            continue;
        }
        error = wait == WaitResult::TIMED_OUT
                    ? "no answer from the server within " + seconds(m_timing.statementTimeout) +
                          "; the connection is given up"
                : wait == WaitResult::STOPPED
                    ? std::string("the statement was ended by the service's stop")
                    : std::string("the connection's socket failed");
        // The connection is somewhere in the middle of a statement: it cannot be used again.
        intern_close();
        return false;
    }
}

// A failed ping can close the connection inside intern_execute; keepAlive then starts a new one.
bool PostgresBackend::isBackendPingable() {
    std::lock_guard<std::mutex> lock(m_connMutex);
    if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
        return false;
    }
    std::string error;
    return intern_execute("SELECT 1", {}, PGRES_TUPLES_OK, error);
}

bool PostgresBackend::executeQuery(const std::string& query,
                                   const std::vector<std::string>& parameters) {
    // A cheap check of the status, taken without the lock; m_conn is checked again under the lock,
    // because keepAlive can close the connection in between.
    if (m_connStatus.load() != STATE_CONNECTION_CONNECTED) {
        raise(diagnosis::POSTGRES_QUERY_FAILED, diagnosis::text::POSTGRES_NOT_CONNECTED);
        return false;
    }
    std::string error;
    bool done = false;
    bool connected = true;
    {
        std::lock_guard<std::mutex> lock(m_connMutex);
        if (m_conn == nullptr) {
            connected = false;
        } else {
            // Expecting PGRES_COMMAND_OK means a statement that returns rows counts as a failure
            // here.
            done = intern_execute(query, parameters, PGRES_COMMAND_OK, error);
        }
    }
    if (!connected) {
        raise(diagnosis::POSTGRES_QUERY_FAILED, diagnosis::text::POSTGRES_NOT_CONNECTED);
        return false;
    }
    if (!done) {
        raise(diagnosis::POSTGRES_QUERY_FAILED, "Query execution failed . Error is " + error);
        return false;
    }
    clear(diagnosis::POSTGRES_QUERY_FAILED);
    return true;
}

// When not connected this returns false without raising anything. Names and types are checked
// because they go into the SQL text. Names {id, v}, types {BIGINT, DOUBLE PRECISION} and key "id"
// give "CREATE TABLE IF NOT EXISTS t (id BIGINT PRIMARY KEY, v DOUBLE PRECISION)".
bool PostgresBackend::createTableIfNotExists(const std::string& tableName,
                                             const std::vector<std::string>& columnNames,
                                             const std::vector<std::string>& columnTypes,
                                             const std::string& primaryKey) {
    if (m_connStatus.load() != STATE_CONNECTION_CONNECTED) {
        return false;
    }
    if (columnNames.size() != columnTypes.size()) {
        raise(diagnosis::POSTGRES_CREATE_TABLE_FAILED,
              "Column name/type mismatch for table " + tableName);
        return false;
    }
    try {
        requirePlainName(tableName);
        std::vector<std::string> columns;
        for (size_t i = 0; i < columnNames.size(); ++i) {
            requirePlainName(columnNames[i]);
            requirePlainType(columnTypes[i]);
            columns.push_back(
                columnNames[i] + " " + columnTypes[i] +
                (!primaryKey.empty() && columnNames[i] == primaryKey ? " PRIMARY KEY" : ""));
        }
        const bool done =
            executeQuery("CREATE TABLE IF NOT EXISTS " + tableName + " (" + joined(columns) + ")");
        // This code is cleared even when the statement fails, because executeQuery raises that
        // failure under its own code.
        clear(diagnosis::POSTGRES_CREATE_TABLE_FAILED);
        return done;
    } catch (const std::exception& e) {
        raise(diagnosis::POSTGRES_CREATE_TABLE_FAILED,
              "Exception in createTableIfNotExists for " + tableName + ": " + e.what());
        return false;
    }
}

// Values travel only as $n parameters and are never pasted into the SQL text. Columns {a, b} give
// "INSERT INTO t (a, b) VALUES ($1, $2)".
bool PostgresBackend::insertValues(const std::string& tableName,
                                   const std::vector<std::string>& columnNames,
                                   const std::vector<std::string>& columnValues) {
    if (m_connStatus.load() != STATE_CONNECTION_CONNECTED) {
        raise(diagnosis::POSTGRES_INSERT_FAILED, diagnosis::text::POSTGRES_INSERT_NOT_CONNECTED);
        return false;
    }
    if (columnNames.size() != columnValues.size()) {
        raise(diagnosis::POSTGRES_INSERT_FAILED,
              "Column count does not match value count for table " + tableName);
        return false;
    }
    try {
        requirePlainName(tableName);
        std::vector<std::string> placeholders;
        for (size_t i = 0; i < columnNames.size(); ++i) {
            requirePlainName(columnNames[i]);
            placeholders.push_back("$" + std::to_string(i + 1));
        }
        const std::string statement = "INSERT INTO " + tableName + " (" + joined(columnNames) +
                                      ") VALUES (" + joined(placeholders) + ")";
        clear(diagnosis::POSTGRES_INSERT_FAILED);
        return executeQuery(statement, columnValues);
    } catch (const std::exception& e) {
        raise(diagnosis::POSTGRES_INSERT_FAILED,
              "Exception in insertValues for " + tableName + ": " + e.what());
        return false;
    }
}

void PostgresBackend::raise(int code, const std::string& text) const {
    // Every problem this backend reports is raised as CRITICAL.
    m_diagnosis->notifyNewSelfDiagnosisMessage(code, text, RuntimeTests::CRITICAL);
}

void PostgresBackend::clear(int code) const {
    m_diagnosis->clearSelfDiagnosisMessageByNumber(code, false);
}
