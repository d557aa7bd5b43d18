#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/ApiLogin.h"
#include "api/CertificateRoutes.h"
#include "api/HttpServer.h"
#include "api/RestApiSettings.h"
#include "api/RestServerEnvironment.h"
#include "api/RestartTimer.h"
#include "api/RouteTable.h"
#include "api/StaticFiles.h"

class SettingsRoutes;
class StatusRoutes;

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
    static constexpr const char* SESSION_COOKIE = ApiLogin::SESSION_COOKIE;

    static constexpr const char* DEFAULT_IP = RestApiSettings::DEFAULT_IP;
    static constexpr int DEFAULT_PORT = RestApiSettings::DEFAULT_PORT;
    static constexpr const char* DEFAULT_USER_NAME = RestApiSettings::DEFAULT_USER_NAME;
    static constexpr const char* DEFAULT_PASSWORD = RestApiSettings::DEFAULT_PASSWORD;
    static constexpr const char* DEFAULT_SALT = RestApiSettings::DEFAULT_SALT;
    static constexpr const char* DEFAULT_DOCS_LINK = RestApiSettings::DEFAULT_DOCS_LINK;

    static constexpr const char* KEY_IP = RestApiSettings::KEY_IP;
    static constexpr const char* KEY_PORT = RestApiSettings::KEY_PORT;
    static constexpr const char* KEY_PASSWORD = RestApiSettings::KEY_PASSWORD;
    static constexpr const char* KEY_USER_NAME = RestApiSettings::KEY_USER_NAME;
    static constexpr const char* KEY_SALT = RestApiSettings::KEY_SALT;
    static constexpr const char* KEY_DOCS_LINK = RestApiSettings::KEY_DOCS_LINK;
    static constexpr const char* KEY_AUTHENTICATION = RestApiSettings::KEY_AUTHENTICATION;
    static constexpr const char* KEY_ALLOWED_ORIGINS = RestApiSettings::KEY_ALLOWED_ORIGINS;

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
    void initialize();
    void createServer();
    void addRoutes();

    HttpServer::HeadDecision checkHead(const HttpRequest& head);
    HttpResponse handle(HttpRequest& request);
    void allowListedOrigin(const HttpRequest& request, HttpResponse& response) const;
    HttpResponse preflight(const HttpRequest& request) const;

    const RestServerEnvironment m_env;
    RestApiSettings m_settings;
    // Serialises the handlers that change the settings, the description or the password.
    std::mutex m_writeMutex;

    // Made once the server knows whether it speaks TLS; they outlive the server.
    std::unique_ptr<ApiLogin> m_login;
    std::unique_ptr<StatusRoutes> m_status;
    std::unique_ptr<SettingsRoutes> m_settingsRoutes;
    CertificateRoutes m_certificates;
    RestartTimer m_restart;
    RouteTable m_routes;
    std::vector<StaticFiles> m_mounts;

    std::unique_ptr<HttpServer> m_server;
    bool m_tls = false;
    int m_boundPort = -1;
};
