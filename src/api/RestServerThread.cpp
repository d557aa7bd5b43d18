#include "api/RestServerThread.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iostream>
#include <iterator>

#include "api/Credentials.h"
#include "api/RequestBodies.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "frame/SignalForwarder.h"
#include "frame/WriteAll.h"
#include "settings/SettingsHelper.h"
#include "status/StatusEngineRest.h"

namespace fs = boost::filesystem;
using Factory = FileAndDirectoryNameFactory;

namespace {

constexpr const char* CERT_FILE = "vesk-cert.crt";
constexpr const char* KEY_FILE = "vesk-key.key";
constexpr const char* DESCRIPTION_FILE = "description.json";
constexpr const char* VERSION_FILE = "version.json";
constexpr const char* WRITE_FAILED = "Write Data failed";
constexpr const char* NO_STATUS = "ErrorMessage here";
constexpr const char* JSON_TYPE = "application/json";
constexpr const char* TEXT_TYPE = "text/plain";
constexpr int STATUS_OK = 200;
constexpr int STATUS_FOUND = 302;
constexpr int STATUS_BAD_REQUEST = 400;
constexpr int STATUS_UNAUTHORIZED = 401;
constexpr int STATUS_NOT_FOUND = 404;
constexpr int STATUS_SERVER_ERROR = 500;
constexpr auto STOP_RETRY = std::chrono::milliseconds(50);

std::shared_ptr<spdlog::logger> log() { return LoggerUtils::getInstance()->logger(); }

template <typename... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
    log()->info(format, std::forward<Args>(args)...);
    log()->flush();
}

template <typename... Args>
void logWarning(fmt::format_string<Args...> format, Args&&... args) {
    log()->warn(format, std::forward<Args>(args)...);
    log()->flush();
}

template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
    log()->error(format, std::forward<Args>(args)...);
    log()->flush();
}

std::string readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void allowAnyOrigin(httplib::Response& response) {
    response.set_header("Access-Control-Allow-Origin", "*");
}

void answer(httplib::Response& response, int status, const std::string& text,
            const char* type = TEXT_TYPE) {
    response.status = status;
    response.set_content(text, type);
}

// The value of the session cookie in a "Cookie" header ("a=1; vantrel_session=...; b=2").
std::string sessionTokenOf(const std::string& cookieHeader) {
    const std::string prefix = std::string(RestServerThread::SESSION_COOKIE) + "=";
    size_t start = 0;
    while (start < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', start);
        if (end == std::string::npos) {
            end = cookieHeader.size();
        }
        std::string pair = cookieHeader.substr(start, end - start);
        const auto first = pair.find_first_not_of(' ');
        pair = first == std::string::npos ? "" : pair.substr(first);
        if (pair.compare(0, prefix.size(), prefix) == 0) {
            return pair.substr(prefix.size());
        }
        start = end + 1;
    }
    return "";
}

}  // namespace

RestServerEnvironment RestServerEnvironment::service() {
    RestServerEnvironment environment;
    environment.settings = SettingsHelper::getInstance();
    environment.statusEngine = StatusEngineRest::getInstance();
    environment.shutdown = ShutdownEngine::instance();
    environment.settingsDirectory = Factory::baseDirectoryForSettings();
    environment.helperDirectory = Factory::baseDirectoryForHelper();
    environment.appsDirectory = Factory::baseDirectoryForApps();
    environment.serviceLogFile = LoggerUtils::getInstance()->filePath();
    return environment;
}

RestServerThread::RestServerThread() : RestServerThread(RestServerEnvironment::service()) {}

RestServerThread::RestServerThread(RestServerEnvironment environment)
    : m_env(std::move(environment)),
      m_logTail(m_env.serviceLogFile),
      m_metrics(MetricsEnvironment{m_env.registry, m_env.diagnosis, nullptr}) {
    logInfo("RestServerThread is initialized");
    readSettings();
    logInfo("Rest server is available in the address {}:{}", restIp, restPort);
    initialize();
}

RestServerThread::~RestServerThread() {
    logInfo("RestServerThread::~RestServerThread");
    shutdownRestServer();
    stopRestartTimer();
}

void RestServerThread::readSettings() {
    SettingsHelper* settings = m_env.settings;
    try {
        restIp = settings->getString(KEY_IP, DEFAULT_IP);
        restPort = settings->getInt(KEY_PORT, DEFAULT_PORT);
        // An empty user name or salt would weaken the login; the built-in ones stand in.
        m_userName = settings->getString(KEY_USER_NAME, DEFAULT_USER_NAME);
        if (m_userName.empty()) {
            m_userName = DEFAULT_USER_NAME;
        }
        initSalt = settings->getString(KEY_SALT, DEFAULT_SALT);
        if (initSalt.empty()) {
            initSalt = DEFAULT_SALT;
        }
        initPassword =
            settings->getString(KEY_PASSWORD, restapi::hashAndSalt(DEFAULT_PASSWORD, initSalt));
        docsLink = settings->getString(KEY_DOCS_LINK, DEFAULT_DOCS_LINK);
        enableAuthentication = settings->getBool(KEY_AUTHENTICATION, true);
    } catch (const std::exception&) {
        logError(
            "Please check restFullService node in settings.json. There are incorrect entries.");
    }
    if (initPassword.empty()) {
        initPassword = restapi::hashAndSalt(DEFAULT_PASSWORD, initSalt);
    }
    if (m_env.bindAddress) {
        restIp = *m_env.bindAddress;
    }
    if (m_env.bindPort) {
        restPort = *m_env.bindPort;
    }
    if (restapi::equalInConstantTime(storedPasswordHash(),
                                     restapi::hashAndSalt(DEFAULT_PASSWORD, initSalt))) {
        logWarning(
            "RestServerThread : The REST API still accepts the default password. Change it "
            "through POST /api/password.");
    }
    if (!enableAuthentication) {
        logWarning(
            "RestServerThread : Authentication of the REST API is disabled; anyone who reaches "
            "the API can read and change the settings and restart the service.");
    }
}

std::string RestServerThread::storedPasswordHash() {
    return m_env.settings->getString(KEY_PASSWORD, initPassword);
}

void RestServerThread::initialize() {
    createServer();
    addRoutes();

    m_boundPort = restPort == 0 ? m_server->bind_to_any_port(restIp)
                                : (m_server->bind_to_port(restIp, restPort) ? restPort : -1);
    if (m_boundPort < 0) {
        logError("RestServerThread : Could not bind {}:{}; the service runs without its API.",
                 restIp, restPort);
        return;
    }
    m_worker = std::make_unique<std::thread>([this] { run(); });
}

void RestServerThread::createServer() {
    const std::string certPath = m_env.settingsDirectory + CERT_FILE;
    const std::string keyPath = m_env.settingsDirectory + KEY_FILE;
    if (fs::exists(certPath) && fs::exists(keyPath)) {
        logInfo("Cert files do exist and SSL server will start...\n");
        auto tlsServer = std::make_unique<httplib::SSLServer>(certPath.c_str(), keyPath.c_str());
        if (tlsServer->is_valid()) {
            SSL_CTX_set_min_proto_version(tlsServer->ssl_context(), TLS1_2_VERSION);
            m_server = std::move(tlsServer);
            m_tls = true;
        } else {
            logError("SSL server has an error we start normal server instead...\n");
        }
    } else {
        logError(
            "Cert files do not exist. SSL server can not start we will Start normal Server...\n");
    }
    if (!m_server) {
        m_server = std::make_unique<httplib::Server>();
    }
    // The HTTP library ignores SIGPIPE when it creates a server; the service keeps its own
    // reaction (a failed write is reported by the writer either way).
    SignalForwarder::instance().reassert();

    m_server->set_payload_max_length(MAX_BODY_BYTES);
    // The library's default also sets SO_REUSEPORT, which lets a second instance bind the same
    // port and take part of the requests. Only a quick rebind after a restart is wanted.
    m_server->set_socket_options([](int socket) {
        const int yes = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Headers and body go out in separate writes: without this, every answer on a kept-open
    // connection waits for the client's delayed acknowledgement (about 40 ms).
    m_server->set_tcp_nodelay(true);
    m_server->set_mount_point("/", m_env.helperDirectory + "UI/public");
    m_server->set_mount_point("/assets", "./assets");

    m_server->Options("/(.*)", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Access-Control-Allow-Methods", " POST, GET, OPTIONS");
        response.set_header("Access-Control-Allow-Headers",
                            "X-Requested-With, Content-Type, Accept");
        allowAnyOrigin(response);
    });
    const httplib::Server::HandlerWithResponse onError = [](const httplib::Request&,
                                                            httplib::Response& response) {
        if (response.status != STATUS_NOT_FOUND) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response.set_header("Location", "/");
        response.status = STATUS_FOUND;
        return httplib::Server::HandlerResponse::Handled;
    };
    m_server->set_error_handler(onError);
    m_server->set_exception_handler(
        [](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            logError("RestServerThread : {} {} failed: {}", request.method, request.path, what);
            answer(response, STATUS_SERVER_ERROR, "Internal error");
        });
}

void RestServerThread::addRoutes() {
    using httplib::Request;
    using httplib::Response;
    httplib::Server& server = *m_server;

    server.Get("/", [this](const Request&, Response& response) {
        allowAnyOrigin(response);
        response.set_content(readWholeFile(m_env.helperDirectory + "UI/public/index.html"),
                             "text/html");
    });
    server.Get("/api/status/(.+)", [this](const Request& request, Response& response) {
        const std::string wanted = request.matches[1];
        std::cout << "request0: " + request.path + "\nrequest1: " + wanted + "\n" << std::flush;
        allowAnyOrigin(response);
        response.set_content(handleRequestBystatus(wanted), JSON_TYPE);
    });
    server.Post("/api/setSettings", [this](const Request& request, Response& response) {
        setSettings(request, response);
    });
    server.Get("/api/getSettings", [this](const Request& request, Response& response) {
        getSettings(request, response);
    });
    server.Get("/api/getDescription", [this](const Request&, Response& response) {
        allowAnyOrigin(response);
        response.set_content(readWholeFile(m_env.settingsDirectory + DESCRIPTION_FILE), JSON_TYPE);
    });
    server.Post("/api/setDescription", [this](const Request& request, Response& response) {
        setDescription(request, response);
    });
    server.Get("/api/version", [this](const Request&, Response& response) {
        // The development layout's helper mirroring leaves no version file in the helper
        // directory; the one the version information reads stands in for it.
        std::string path = m_env.helperDirectory + VERSION_FILE;
        if (!fs::exists(path)) {
            path = m_env.appsDirectory + VERSION_FILE;
        }
        allowAnyOrigin(response);
        response.set_content(readWholeFile(path), JSON_TYPE);
    });
    server.Get("/api/restartApp", [this](const Request& request, Response& response) {
        restartApp(request, response);
    });
    server.Get("/api/logs/getServiceLog", [this](const Request& request, Response& response) {
        getServiceLog(request, response);
    });
    server.Get("/api/logs/getMeasuringLog", [](const Request&, Response& response) {
        allowAnyOrigin(response);
        response.set_content("", TEXT_TYPE);
    });
    server.Get("/metrics", [this](const Request&, Response& response) {
        allowAnyOrigin(response);
        response.set_content(m_metrics.render(), MetricsRenderer::CONTENT_TYPE);
    });
    server.Get("/api/getSamplesContent", [this](const Request&, Response& response) {
        response.set_content(m_env.statusEngine->getSamplesPerSecAsJson(), JSON_TYPE);
    });
    server.Get("/api/Docs", [this](const Request&, Response& response) {
        response.set_header("Location", docsLink);
        response.status = STATUS_FOUND;
    });
    server.Get("/api/getDocsLink", [this](const Request&, Response& response) {
        response.set_content(docsLink, TEXT_TYPE);
    });
    server.Get("/request", [this](const Request&, Response& response) {
        logInfo("sample is requested");
        response.set_content(readWholeFile(m_env.helperDirectory + "Dir"),
                             "application/javascript; charset=utf-8");
    });
    server.Post("/api/login",
                [this](const Request& request, Response& response) { login(request, response); });
    server.Post("/api/password", [this](const Request& request, Response& response) {
        changePassword(request, response);
    });
}

void RestServerThread::run() {
    logInfo("Rest server has started..");
    m_server->listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(m_listenMutex);
        m_listenEnded = true;
    }
    m_listenEnd.notify_all();
}

void RestServerThread::stopServer() {
    logInfo("Restful Service is stopping here!..");
    if (m_server) {
        m_server->stop();
    }
}

void RestServerThread::shutdownRestServer() {
    if (m_worker) {
        // A stop before the listening thread has entered its loop does nothing, so it is
        // repeated until the loop has ended. The loop ends once the handlers that run have
        // finished (bounded by the library's read and write timeouts).
        std::unique_lock<std::mutex> lock(m_listenMutex);
        do {
            m_server->stop();
        } while (!m_listenEnd.wait_for(lock, STOP_RETRY, [this] { return m_listenEnded; }));
        lock.unlock();
        m_worker->join();
        m_worker.reset();
    }
    m_server.reset();
}

std::string RestServerThread::handleRequestBystatus(const std::string& request) {
    StatusEngineRest* engine = m_env.statusEngine;
    std::string document;
    if (request == "all") {
        document = engine->getAllStatus();
    } else if (request == "source") {
        document = engine->getSourceStatus();
    } else if (request == "processing") {
        document = engine->getProcessingStatus();
    } else if (request == "buffer") {
        document = engine->getBufferStatus();
    } else if (request == "sampling") {
        document = engine->getSamplingStatus();
    } else if (request == "RuntimeTests") {
        document = engine->getStatusByName("Self diagnosis");
    } else {
        document = engine->getStatusByName(request);
    }
    return document.empty() ? NO_STATUS : document;
}

bool RestServerThread::credentialsMatch(const std::string& user, const std::string& password) {
    // Both checks always run, so the answer takes as long for a wrong name as for a wrong
    // password.
    const bool userMatches = restapi::equalInConstantTime(user, m_userName);
    const bool passwordMatches = restapi::verifyPassword(password, initSalt, storedPasswordHash());
    return userMatches && passwordMatches;
}

bool RestServerThread::isAuthorized(const httplib::Request& request) {
    if (!enableAuthentication) {
        return true;
    }
    if (request.has_header("Authorization")) {
        const auto credentials =
            restapi::parseBasicAuthorization(request.get_header_value("Authorization"));
        if (credentials && credentialsMatch(credentials->user, credentials->password)) {
            return true;
        }
    }
    return m_sessions.use(sessionTokenOf(request.get_header_value("Cookie")));
}

bool RestServerThread::requireLogin(const httplib::Request& request, httplib::Response& response) {
    if (isAuthorized(request)) {
        return true;
    }
    logWarning("RestServerThread : {} {} refused without a valid login", request.method,
               request.path);
    response.set_header("WWW-Authenticate", "Basic realm=\"vantrel\", charset=\"UTF-8\"");
    answer(response, STATUS_UNAUTHORIZED, "Authentication required");
    return false;
}

void RestServerThread::getSettings(const httplib::Request& request, httplib::Response& response) {
    if (!requireLogin(request, response)) {
        return;
    }
    allowAnyOrigin(response);
    response.set_content(
        Json::StyledWriter().write(restapi::maskSecrets(m_env.settings->getJsonTree())), JSON_TYPE);
}

void RestServerThread::setSettings(const httplib::Request& request, httplib::Response& response) {
    if (!requireLogin(request, response)) {
        return;
    }
    const auto posted = restapi::parseSettingsBody(request.body);
    if (!posted) {
        logError("RestServerThread : The posted settings are not a JSON object; nothing changed.");
        answer(response, STATUS_BAD_REQUEST, WRITE_FAILED);
        return;
    }
    bool stored = false;
    std::string refused;
    try {
        std::lock_guard<std::mutex> lock(m_writeMutex);
        const restapi::RestoredSecrets restored =
            restapi::restoreMaskedSecrets(*posted, m_env.settings->getJsonTree());
        if (restored.tree) {
            stored = m_env.settings->setJsonMainTree(*restored.tree);
        } else {
            refused = restored.error;
        }
    } catch (const std::exception& e) {
        logError("RestServerThread : Storing the posted settings failed: {}", e.what());
    }
    if (!refused.empty()) {
        logWarning("RestServerThread : The posted settings were refused: {}", refused);
        answer(response, STATUS_BAD_REQUEST, refused);
        return;
    }
    if (!stored) {
        answer(response, STATUS_SERVER_ERROR, WRITE_FAILED);
        return;
    }
    logInfo("RestServerThread : The settings have been replaced through the API.");
    allowAnyOrigin(response);
    response.set_content("Done", TEXT_TYPE);
}

void RestServerThread::setDescription(const httplib::Request& request,
                                      httplib::Response& response) {
    if (!requireLogin(request, response)) {
        return;
    }
    const auto posted = restapi::parseDescriptionBody(request.body);
    if (!posted) {
        logError("RestServerThread : The posted description is not JSON; nothing changed.");
        answer(response, STATUS_BAD_REQUEST, WRITE_FAILED);
        return;
    }
    if (!writeDescription(Json::StyledWriter().write(*posted))) {
        answer(response, STATUS_SERVER_ERROR, WRITE_FAILED);
        return;
    }
    allowAnyOrigin(response);
    response.set_content("Done", TEXT_TYPE);
}

// A temporary file beside description.json, flushed and renamed over it: a reader sees the
// old or the new description, never a part of one.
bool RestServerThread::writeDescription(const std::string& text) {
    const std::string target = m_env.settingsDirectory + DESCRIPTION_FILE;
    std::string temporary = target + ".XXXXXX";
    std::lock_guard<std::mutex> lock(m_writeMutex);
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        logError("RestServerThread : Could not create a file beside {}", target);
        return false;
    }
    const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    bool renamed = false;
    if (written && closed) {
        try {
            Factory::setFilePermissions(temporary);
            renamed = ::rename(temporary.c_str(), target.c_str()) == 0;
        } catch (const std::exception&) {
            renamed = false;
        }
    }
    if (!renamed) {
        ::unlink(temporary.c_str());
        logError("RestServerThread : Could not write {}", target);
        return false;
    }
    return true;
}

void RestServerThread::getServiceLog(const httplib::Request& request, httplib::Response& response) {
    const auto count = ServiceLogTail::parseLineCount(request.get_param_value("count"));
    if (!count) {
        answer(response, STATUS_BAD_REQUEST, "count must be a non-negative whole number");
        return;
    }
    allowAnyOrigin(response);
    response.set_content(m_logTail.lastLines(*count), TEXT_TYPE);
}

void RestServerThread::login(const httplib::Request& request, httplib::Response& response) {
    const restapi::LoginRequest credentials = restapi::parseLoginBody(request.body);
    if (!credentialsMatch(credentials.username, credentials.password)) {
        logWarning("RestServerThread : A login was refused.");
        answer(response, STATUS_UNAUTHORIZED, "Invalid username or password");
        return;
    }
    openSession(response);
    response.status = STATUS_OK;
}

// The session cookie: sent back only to this server, never to scripts, and over TLS only when
// the server speaks TLS.
void RestServerThread::openSession(httplib::Response& response) {
    const std::string token = m_sessions.open();
    if (token.empty()) {
        logError("RestServerThread : No random bytes for a session; none is opened.");
        return;
    }
    response.set_header("Set-Cookie",
                        std::string(SESSION_COOKIE) + "=" + token +
                            "; Path=/; Max-Age=" + std::to_string(m_sessions.idleLimit().count()) +
                            "; HttpOnly; SameSite=Strict" + (m_tls ? "; Secure" : ""));
}

void RestServerThread::changePassword(const httplib::Request& request,
                                      httplib::Response& response) {
    if (!requireLogin(request, response)) {
        return;
    }
    const restapi::PasswordChangeRequest change = restapi::parsePasswordBody(request.body);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!restapi::verifyPassword(change.oldPassword, initSalt, storedPasswordHash())) {
        logWarning("RestServerThread : A password change was refused.");
        answer(response, STATUS_UNAUTHORIZED, "Invalid password");
        return;
    }
    if (change.newPassword.empty()) {
        answer(response, STATUS_BAD_REQUEST, "The new password must not be empty");
        return;
    }
    if (!m_env.settings->setStringChildJsonNode(
            KEY_PASSWORD, restapi::hashAndSalt(change.newPassword, initSalt))) {
        logError("RestServerThread : The new password could not be stored.");
        answer(response, STATUS_SERVER_ERROR, "The new password could not be stored");
        return;
    }
    // Sessions opened with the old password end; the caller gets a fresh one.
    m_sessions.clear();
    openSession(response);
    logInfo("RestServerThread : The password of the REST API has been changed.");
    answer(response, STATUS_OK, "changed password");
}

void RestServerThread::restartApp(const httplib::Request& request, httplib::Response& response) {
    if (!requireLogin(request, response)) {
        return;
    }
    logInfo("Application recived restart request, will shutdown ");
    allowAnyOrigin(response);
    response.status = STATUS_OK;
    scheduleRestart();
}

// The answer goes out at once; the shutdown follows RESTART_DELAY later on a thread of its own.
// When the server is destroyed before that, the shutdown is triggered then: an accepted
// restart is never lost.
void RestServerThread::scheduleRestart() {
    std::lock_guard<std::mutex> lock(m_restartMutex);
    if (m_restartPending) {
        return;
    }
    m_restartPending = true;
    m_restartTimer = std::thread([this] {
        {
            std::unique_lock<std::mutex> timerLock(m_restartMutex);
            m_restartWake.wait_for(timerLock, RESTART_DELAY, [this] { return m_stopping; });
        }
        m_env.shutdown->triggerShutdown();
    });
}

void RestServerThread::stopRestartTimer() {
    {
        std::lock_guard<std::mutex> lock(m_restartMutex);
        m_stopping = true;
    }
    m_restartWake.notify_all();
    if (m_restartTimer.joinable()) {
        m_restartTimer.join();
    }
}
