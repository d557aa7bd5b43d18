#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "frame/WorkerThread.h"
#include "model/Services.h"

class RuntimeTests;
class SettingsHelper;
class ShutdownEngine;
struct pg_conn;

// The service's one PostgreSQL client: a single libpq connection, kept alive by a thread that
// pings the server every 5 seconds and reconnects when the ping fails, and three operations for
// the status monitor: run a statement, create a table, insert a row. Failures are raised as
// self-diagnosis messages 1601 (connect), 1602 (statement), 1603 (create) and 1604 (insert); the
// operations return false and never throw.
//
// Nothing outside the service's own fixed texts is ever part of a statement: the connection is
// opened from keywords and values (a password or host with blanks, quotes or "=" is passed as it
// is), row values and other data go as statement parameters, and table, column and type names
// must be plain words. The password is never logged or shown.
//
// A server that does not answer never holds a caller for long: connecting and every statement
// run asynchronously against a steady-clock deadline, and a stop (destruction or the service's
// shutdown) ends any wait at once. A statement that misses its deadline gives
// up the connection; the keep-alive thread opens a new one.
class PostgresBackend {
  public:
    enum ConnectionState { STATE_CONNECTION_NOT_CONNECTED = 0, STATE_CONNECTION_CONNECTED = 1 };

    struct ConnectionDetails {
        std::string username = "postgres";  // statusMonitor.postgres.username
        std::string password = "quillmot";  // statusMonitor.postgres.password
        std::string address = "localhost";  // statusMonitor.postgres.host
        int port = 5432;                    // statusMonitor.postgres.port
        std::string database = "postgres";  // statusMonitor.postgres.databaseName
    };

    struct Timing {
        // From one keep-alive ping to the next.
        std::chrono::milliseconds pingPeriod{5000};
        // The longest a connection attempt may take.
        std::chrono::milliseconds connectTimeout{5000};
        // The longest a statement may take before the connection is given up.
        std::chrono::milliseconds statementTimeout{10000};
    };

    // What the backend works with; null members mean the service's own.
    struct Environment {
        Services services;  // the registry is not used
        Timing timing;
    };

    // The connection settings (written with their defaults when missing).
    static ConnectionDetails readConnectionDetails(SettingsHelper& settings);

    // Starts the keep-alive thread, whose first turn connects. The constructor itself does not.
    PostgresBackend(ConnectionDetails details, Environment environment);
    // Stops and joins the keep-alive thread, then closes the connection.
    ~PostgresBackend();
    PostgresBackend(const PostgresBackend&) = delete;
    PostgresBackend& operator=(const PostgresBackend&) = delete;

    // Opens a new connection in place of the current one. 1601 on failure, cleared on success.
    bool connect();
    // True when the connection answers "SELECT 1".
    bool isBackendPingable();
    int getConnectionStatus() const { return m_connStatus.load(); }

    // Runs one statement that returns no rows, with the given values for $1, $2, ... True when
    // it completed; 1602 otherwise, cleared on success.
    bool executeQuery(const std::string& query, const std::vector<std::string>& parameters = {});
    // CREATE TABLE IF NOT EXISTS with the columns and types in order; the column named
    // primaryKey (when not empty) becomes the primary key. An existing table is left as it is.
    bool createTableIfNotExists(const std::string& tableName,
                                const std::vector<std::string>& columnNames,
                                const std::vector<std::string>& columnTypes,
                                const std::string& primaryKey);
    // Inserts one row; the values are statement parameters and arrive exactly as given.
    bool insertValues(const std::string& tableName, const std::vector<std::string>& columnNames,
                      const std::vector<std::string>& columnValues);

    // Ends every wait of the backend at once; the destructor does this too.
    void stop();

  private:
    enum class WaitResult { READY, TIMED_OUT, STOPPED, FAILED };
    using Deadline = std::chrono::steady_clock::time_point;

    void controllerThread();
    // One keep-alive turn: ping, and reconnect when the ping fails.
    void keepAlive();
    // connect() for a caller that holds m_connectMutex.
    bool intern_connect();
    bool stopQuestioned() const;
    WaitResult waitForSocket(int socket, short events, Deadline deadline) const;
    // A new connection, or null with the reason in error.
    pg_conn* openConnection(std::string& error, bool& stopped) const;
    // Runs a statement on m_conn (m_connMutex held) and checks its result status. A connection
    // that is broken or timed out afterwards is closed.
    bool intern_execute(const std::string& query, const std::vector<std::string>& parameters,
                        int expectedStatus, std::string& error);
    void intern_close();
    void raise(int code, const std::string& text) const;
    void clear(int code) const;

    const ConnectionDetails m_details;
    std::atomic<int> m_connStatus{STATE_CONNECTION_NOT_CONNECTED};
    pg_conn* m_conn = nullptr;  // guarded by m_connMutex
    std::mutex m_connMutex;
    // Serialises connection attempts (the keep-alive thread and callers of connect()).
    std::mutex m_connectMutex;

    RuntimeTests* const m_diagnosis;
    ShutdownEngine* const m_shutdown;
    const Timing m_timing;

    // The keep-alive thread; its stop also ends the waits of statements on other threads.
    WorkerThread m_worker;
};
