#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/MetricsRenderer.h"
#include "api/ServiceLogTail.h"
#include "api/SessionStore.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

class RuntimeTests;
class SettingsHelper;
class ShutdownEngine;
class StatusEngineRest;
class VantrelMetaInformation;

// What the API works on. The service takes the process-wide objects and directories
// (service()); tests hand in their own.
struct RestServerEnvironment {
    SettingsHelper* settings = nullptr;
    StatusEngineRest* statusEngine = nullptr;
    ShutdownEngine* shutdown = nullptr;
    // What GET /metrics reads; null: the process-wide ones.
    VantrelMetaInformation* registry = nullptr;
    RuntimeTests* diagnosis = nullptr;
    // vesk-cert.crt, vesk-key.key and description.json; ends with "/".
    std::string settingsDirectory;
    // UI/public, version.json and Dir; ends with "/".
    std::string helperDirectory;
    // Where the version file is taken from when the helper directory has none; ends with "/".
    std::string appsDirectory;
    // The file the service log writes now; its rotated copy lies beside it.
    std::string serviceLogFile;
    // Nothing: the address and port of the settings. Port 0 binds any free port.
    std::optional<std::string> bindAddress;
    std::optional<int> bindPort;

    // The process-wide settings store, status and shutdown engines, and the directories of
    // the current layout (resolved now, so after the instance suffix has been applied).
    static RestServerEnvironment service();
};

// The service's HTTP(S) API on cpp-httplib: the web UI's files, the status documents, the
// settings and channel description, the version file, the service-log tail, the recent samples,
// a login, a password change, a restart request and the metrics for Prometheus (GET /metrics,
// open like the status routes). HTTPS when vesk-cert.crt and vesk-key.key
// lie in the settings directory, plain HTTP otherwise.
//
// With expert.restFullService.enableAuthentication (default true) the routes that read or
// change the settings, the description, the password or the process need a login: HTTP Basic
// with the API's user name and password, or the session cookie that POST /api/login sets.
// Secrets in the settings are shown as "***" and kept where a posted document carries "***".
//
// The constructor binds the address and starts the listening thread; the destructor stops the
// server and joins every thread it started.
class RestServerThread {
  public:
    static constexpr size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
    static constexpr std::chrono::seconds RESTART_DELAY{2};
    static constexpr const char* SESSION_COOKIE = "vantrel_session";

    static constexpr const char* DEFAULT_IP = "0.0.0.0";
    static constexpr int DEFAULT_PORT = 8090;
    static constexpr const char* DEFAULT_USER_NAME = "kelpmarrow";
    static constexpr const char* DEFAULT_PASSWORD = "gravel6093#";
    static constexpr const char* DEFAULT_SALT = "PEPRQ#mornvilax7";
    static constexpr const char* DEFAULT_DOCS_LINK = "https://docs.vantrel.example/rest-api";

    static constexpr const char* KEY_IP = "expert.restFullService.restServiceIp";
    static constexpr const char* KEY_PORT = "expert.restFullService.restServicePort";
    static constexpr const char* KEY_PASSWORD = "expert.restFullService.settingsPassword";
    static constexpr const char* KEY_USER_NAME = "expert.restFullService.settingsUserName";
    static constexpr const char* KEY_SALT = "expert.restFullService.settingsSalt";
    static constexpr const char* KEY_DOCS_LINK = "expert.restFullService.restServiceDocsLink";
    static constexpr const char* KEY_AUTHENTICATION = "expert.restFullService.enableAuthentication";

    // The service's API on the process-wide objects.
    RestServerThread();
    explicit RestServerThread(RestServerEnvironment environment);
    ~RestServerThread();
    RestServerThread(const RestServerThread&) = delete;
    RestServerThread& operator=(const RestServerThread&) = delete;

    // The port listened on; -1 when the bind failed.
    int port() const { return m_boundPort; }
    bool isTls() const { return m_tls; }

    // Logs and stops the server; the listening thread then ends.
    void stopServer();
    // Stops the server, joins the listening thread and frees the server.
    void shutdownRestServer();

    // The document a status request names: "all", "source", "processing", "buffer",
    // "sampling", "RuntimeTests" or the exact name of a provider; "ErrorMessage here" when
    // that is empty.
    std::string handleRequestBystatus(const std::string& request);

  private:
    void readSettings();
    void initialize();
    void createServer();
    void addRoutes();
    void run();

    std::string storedPasswordHash();
    bool isAuthorized(const httplib::Request& request);
    // True when the request may go on; otherwise the 401 answer is set.
    bool requireLogin(const httplib::Request& request, httplib::Response& response);
    bool credentialsMatch(const std::string& user, const std::string& password);

    void getSettings(const httplib::Request& request, httplib::Response& response);
    void setSettings(const httplib::Request& request, httplib::Response& response);
    void setDescription(const httplib::Request& request, httplib::Response& response);
    void getServiceLog(const httplib::Request& request, httplib::Response& response);
    void login(const httplib::Request& request, httplib::Response& response);
    void changePassword(const httplib::Request& request, httplib::Response& response);
    void restartApp(const httplib::Request& request, httplib::Response& response);
    void openSession(httplib::Response& response);

    bool writeDescription(const std::string& text);
    void scheduleRestart();
    void stopRestartTimer();

    const RestServerEnvironment m_env;
    const ServiceLogTail m_logTail;
    const MetricsRenderer m_metrics;
    SessionStore m_sessions;

    std::unique_ptr<std::thread> m_worker;
    std::unique_ptr<httplib::Server> m_server;
    std::string restIp = DEFAULT_IP;
    int restPort = DEFAULT_PORT;
    std::string docsLink = DEFAULT_DOCS_LINK;
    std::string initPassword;
    std::string initSalt = DEFAULT_SALT;
    std::string m_userName = DEFAULT_USER_NAME;
    bool enableAuthentication = true;
    bool m_tls = false;
    int m_boundPort = -1;

    std::mutex m_listenMutex;
    std::condition_variable m_listenEnd;
    bool m_listenEnded = false;

    // Serialises the handlers that change the settings or the description.
    std::mutex m_writeMutex;

    std::mutex m_restartMutex;
    std::condition_variable m_restartWake;
    bool m_restartPending = false;
    bool m_stopping = false;
    std::thread m_restartTimer;
};
