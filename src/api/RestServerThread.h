#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/HttpServer.h"
#include "api/LoginThrottle.h"
#include "api/MetricsRenderer.h"
#include "api/ServiceLogTail.h"
#include "api/SessionStore.h"
#include "api/StaticFiles.h"

namespace opcua {
class CertificateStore;
}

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
    // What GET /metrics and GET /api/sources read; null: the process-wide ones.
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
    // The pki folder of the OPC UA certificates (own, trusted, rejected); ends with "/".
    std::string pkiDirectory;
    // Nothing: the address and port of the settings. Port 0 binds any free port.
    std::optional<std::string> bindAddress;
    std::optional<int> bindPort;

    // The process-wide settings store, status and shutdown engines, and the directories of
    // the current layout (resolved now, so after the instance suffix has been applied).
    static RestServerEnvironment service();
};

// The service's HTTP(S) API: the web UI's files, the status documents, the settings and channel
// description, the version file, the service-log tail, the recent samples, the sources with
// their descriptions, a login and a logout, a password change, a restart request and the
// metrics for Prometheus (GET /metrics, open like the status routes). HTTPS when vesk-cert.crt and
// vesk-key.key lie in the settings directory, plain HTTP otherwise.
//
// With expert.restFullService.enableAuthentication (default true) the routes that read the
// settings or change the settings, the description, the password or the process need a login:
// HTTP Basic with the API's user name and password, or the session cookie that POST /api/login
// sets and POST /api/logout ends. Reading the channel description (GET /api/getDescription)
// and the running sources' descriptions (GET /api/sources) needs none.
// Wrong passwords from one address slow that address down (429). Sessions end when the stored
// password hash changes. Secrets in the settings are shown as "***" and kept where a posted
// document carries "***" or leaves them out.
//
// Requests that change something (the logout included) need a JSON body and must come from the
// API's own origin (or from no browser page at all): another origin's page is refused with 403. The
// open routes can be read by pages of the origins in expert.restFullService.allowedOrigins only.
//
// The constructor binds the address and starts serving; the destructor stops the server and
// joins every thread it started.
class RestServerThread {
  public:
    // Bodies of the login, password and restart requests (and of requests that take none).
    static constexpr size_t SMALL_BODY_BYTES = 4 * 1024;
    // Bodies of the settings and the channel description.
    static constexpr size_t DOCUMENT_BODY_BYTES = 1024 * 1024;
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
    static constexpr const char* KEY_ALLOWED_ORIGINS = "expert.restFullService.allowedOrigins";

    // The service's API on the process-wide objects.
    RestServerThread();
    explicit RestServerThread(RestServerEnvironment environment);
    ~RestServerThread();
    RestServerThread(const RestServerThread&) = delete;
    RestServerThread& operator=(const RestServerThread&) = delete;

    // The port listened on; -1 when the bind failed.
    int port() const { return m_boundPort; }
    bool isTls() const { return m_tls; }

    // Logs and stops the server.
    void stopServer();
    // Stops the server and joins its threads.
    void shutdownRestServer();

    // The document a status request names: "all", "source", "processing", "buffer",
    // "sampling", "RuntimeTests" or the exact name of a provider; "ErrorMessage here" when
    // that is empty.
    std::string handleRequestBystatus(const std::string& request);

  private:
    // Who may call a route.
    enum class Access {
        OPEN,     // anyone; pages of the allowed origins may read the answer
        LOGIN,    // a login
        CHANGE,   // a login, a JSON body (POST) and the API's own origin
        SIGN_IN,  // the login route itself: anyone, slowed down after wrong passwords
        SIGN_OUT  // the logout route: a JSON body and the API's own origin, no login
    };
    // How long a route's handler may take.
    enum class Cost {
        QUICK,    // answers from memory at once: runs on the server's I/O thread
        BLOCKING  // reads or writes files, runs commands or waits: runs on the handler pool
    };
    struct Route {
        std::string method;
        std::string path;  // exact, or a prefix when it ends in "/"
        Access access;
        size_t bodyLimit;
        Cost cost;
        std::function<void(const HttpRequest&, HttpResponse&)> handle;
    };
    enum class Login { GRANTED, MISSING, WRONG, THROTTLED };

    void readSettings();
    void initialize();
    void createServer();
    void addRoutes();
    void addRoute(std::string method, std::string path, Access access, size_t bodyLimit, Cost cost,
                  std::function<void(const HttpRequest&, HttpResponse&)> handle);
    const Route* findRoute(const std::string& method, const std::string& path) const;

    HttpServer::HeadDecision checkHead(const HttpRequest& head);
    HttpResponse handle(HttpRequest& request);
    void allowListedOrigin(const HttpRequest& request, HttpResponse& response) const;
    HttpResponse preflight(const HttpRequest& request) const;

    std::string storedPasswordHash();
    Login checkLogin(const HttpRequest& request);
    // True when the request may go on; otherwise the refusal is set.
    bool requireLogin(const HttpRequest& request, HttpResponse& response);
    bool credentialsMatch(const std::string& user, const std::string& password);

    void getSettings(const HttpRequest& request, HttpResponse& response);
    void setSettings(const HttpRequest& request, HttpResponse& response);
    void setDescription(const HttpRequest& request, HttpResponse& response);
    void getServiceLog(const HttpRequest& request, HttpResponse& response);
    void login(const HttpRequest& request, HttpResponse& response);
    void logout(const HttpRequest& request, HttpResponse& response);
    void changePassword(const HttpRequest& request, HttpResponse& response);
    void restartApp(const HttpRequest& request, HttpResponse& response);
    void listCertificates(HttpResponse& response);
    void moveCertificate(const HttpRequest& request, HttpResponse& response, bool trust);
    opcua::CertificateStore* certificateStore();
    void openSession(HttpResponse& response);

    bool writeDescription(const std::string& text);
    void scheduleRestart();
    void stopRestartTimer();

    const RestServerEnvironment m_env;
    VantrelMetaInformation* const m_registry;
    const ServiceLogTail m_logTail;
    const MetricsRenderer m_metrics;
    SessionStore m_sessions;
    LoginThrottle m_throttle;
    std::vector<StaticFiles> m_mounts;
    std::vector<Route> m_routes;
    std::vector<std::string> m_allowedOrigins;
    // Made at the first certificate request; the OPC sources keep their own view of the same
    // folder.
    std::mutex m_certificatesMutex;
    std::unique_ptr<opcua::CertificateStore> m_certificates;

    std::unique_ptr<HttpServer> m_server;
    std::string restIp = DEFAULT_IP;
    int restPort = DEFAULT_PORT;
    std::string docsLink = DEFAULT_DOCS_LINK;
    std::string initPassword;
    std::string initSalt = DEFAULT_SALT;
    std::string m_userName = DEFAULT_USER_NAME;
    bool enableAuthentication = true;
    bool m_tls = false;
    int m_boundPort = -1;

    // Serialises the handlers that change the settings, the description or the password.
    std::mutex m_writeMutex;

    std::mutex m_restartMutex;
    std::condition_variable m_restartWake;
    bool m_restartPending = false;
    bool m_stopping = false;
    std::thread m_restartTimer;
};
