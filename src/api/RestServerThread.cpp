#include "api/RestServerThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "api/Credentials.h"
#include "api/RequestBodies.h"
#include "api/RequestHead.h"
#include "api/SourcesDocument.h"
#include "frame/FileAndDirectoryNameFactory.h"
#include "frame/LoggerUtils.h"
#include "frame/ShutdownEngine.h"
#include "frame/WriteAll.h"
#include "model/VantrelMetaInformation.h"
#include "opcua/CertificateStore.h"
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
constexpr int STATUS_FORBIDDEN = 403;
// Sent as such only by routes that name a missing thing; unknown paths are redirected.
constexpr int STATUS_NOT_FOUND_ANSWER = 404;
constexpr int STATUS_LENGTH_REQUIRED = 411;
constexpr int STATUS_UNSUPPORTED_MEDIA_TYPE = 415;
constexpr int STATUS_TOO_MANY_REQUESTS = 429;
constexpr int STATUS_SERVER_ERROR = 500;
// The warning a service with the built-in password logs at every start. The open log tail
// leaves it out for callers without a login.
constexpr const char* DEFAULT_PASSWORD_WARNING =
    "RestServerThread : The REST API still accepts the default password. Change it through "
    "POST /api/password.";
// Every answer carries these. The web UI uses its own files only (no inline code or styles).
const std::vector<std::pair<std::string, std::string>> SECURITY_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
     "frame-ancestors 'none'; form-action 'self'"},
    {"Referrer-Policy", "no-referrer"},
};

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

// The lines of a log text without those that contain `needle`.
std::string withoutLinesContaining(const std::string& text, const std::string& needle) {
    if (text.find(needle) == std::string::npos) {
        return text;
    }
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, end - start);
        if (line.find(needle) == std::string_view::npos) {
            result.append(line);
        }
        start = end;
    }
    return result;
}

std::vector<std::string> stringsOf(const Json::Value& value) {
    std::vector<std::string> result;
    if (value.isArray()) {
        for (const auto& item : value) {
            if (item.isString() && !item.asString().empty()) {
                result.push_back(item.asString());
            }
        }
    }
    return result;
}

const Json::Value* memberAt(const Json::Value& tree, const std::string& dottedKey) {
    const Json::Value* node = &tree;
    std::istringstream parts(dottedKey);
    std::string part;
    while (std::getline(parts, part, '.')) {
        if (!node->isObject() || !node->isMember(part)) {
            return nullptr;
        }
        node = &(*node)[part];
    }
    return node;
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
    environment.pkiDirectory = Factory::baseDirectoryForPki();
    return environment;
}

RestServerThread::RestServerThread() : RestServerThread(RestServerEnvironment::service()) {}

RestServerThread::RestServerThread(RestServerEnvironment environment)
    : m_env(std::move(environment)),
      m_registry(m_env.registry != nullptr ? m_env.registry
                                           : VantrelMetaInformation::getInstance()),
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
        const Json::Value tree = settings->getJsonTree();
        if (const Json::Value* origins = memberAt(tree, KEY_ALLOWED_ORIGINS)) {
            m_allowedOrigins = stringsOf(*origins);
        }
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
        log()->warn("{}", DEFAULT_PASSWORD_WARNING);
        log()->flush();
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
    std::string error;
    m_boundPort = m_server->bind(restIp, restPort, error);
    if (m_boundPort < 0) {
        logError("RestServerThread : Could not bind {}:{} ({}); the service runs without its API.",
                 restIp, restPort, error);
        return;
    }
    logInfo("Rest server has started..");
    m_server->start();
}

void RestServerThread::createServer() {
    HttpServerLimits limits;
    limits.maxBodyBytes = DOCUMENT_BODY_BYTES;
    m_server = std::make_unique<HttpServer>(
        limits, [this](const HttpRequest& head) { return checkHead(head); },
        [this](HttpRequest& request) { return handle(request); });
    m_server->setCommonHeaders(SECURITY_HEADERS);

    const std::string certPath = m_env.settingsDirectory + CERT_FILE;
    const std::string keyPath = m_env.settingsDirectory + KEY_FILE;
    if (fs::exists(certPath) && fs::exists(keyPath)) {
        logInfo("Cert files do exist and SSL server will start...\n");
        std::string error;
        m_tls = m_server->useTls(certPath, keyPath, error);
        if (!m_tls) {
            logError("SSL server has an error we start normal server instead...\n");
            logError("RestServerThread : TLS cannot be used: {}", error);
        }
    } else {
        logError(
            "Cert files do not exist. SSL server can not start we will Start normal Server...\n");
    }
    m_mounts.emplace_back("/", m_env.helperDirectory + "UI/public");
    m_mounts.emplace_back("/assets", "./assets");
}

void RestServerThread::addRoute(std::string method, std::string path, Access access,
                                size_t bodyLimit, Cost cost,
                                std::function<void(const HttpRequest&, HttpResponse&)> handle) {
    m_routes.push_back(
        Route{std::move(method), std::move(path), access, bodyLimit, cost, std::move(handle)});
}

const RestServerThread::Route* RestServerThread::findRoute(const std::string& method,
                                                           const std::string& path) const {
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    for (const Route& route : m_routes) {
        if (route.method != wanted) {
            continue;
        }
        const bool prefix = route.path.size() > 1 && route.path.back() == '/';
        if (prefix ? (path.size() > route.path.size() &&
                      path.compare(0, route.path.size(), route.path) == 0)
                   : path == route.path) {
            return &route;
        }
    }
    return nullptr;
}

void RestServerThread::addRoutes() {
    constexpr size_t SMALL = SMALL_BODY_BYTES;
    addRoute("GET", "/", Access::OPEN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest&, HttpResponse& response) {
                 response.setContent(readWholeFile(m_env.helperDirectory + "UI/public/index.html"),
                                     "text/html");
             });
    addRoute("GET", "/api/status/", Access::OPEN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 const std::string wanted = request.path.substr(std::string("/api/status/").size());
                 std::cout << "request0: " + request.path + "\nrequest1: " + wanted + "\n"
                           << std::flush;
                 response.setContent(handleRequestBystatus(wanted), JSON_TYPE);
             });
    addRoute("POST", "/api/setSettings", Access::CHANGE, DOCUMENT_BODY_BYTES, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 setSettings(request, response);
             });
    addRoute("GET", "/api/getSettings", Access::LOGIN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 getSettings(request, response);
             });
    addRoute("GET", "/api/getDescription", Access::OPEN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest&, HttpResponse& response) {
                 response.setContent(readWholeFile(m_env.settingsDirectory + DESCRIPTION_FILE),
                                     JSON_TYPE);
             });
    addRoute("POST", "/api/setDescription", Access::CHANGE, DOCUMENT_BODY_BYTES, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 setDescription(request, response);
             });
    addRoute("GET", "/api/version", Access::OPEN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest&, HttpResponse& response) {
                 // The development layout's helper mirroring leaves no version file in the
                 // helper directory; the one the version information reads stands in for it.
                 std::string path = m_env.helperDirectory + VERSION_FILE;
                 if (!fs::exists(path)) {
                     path = m_env.appsDirectory + VERSION_FILE;
                 }
                 response.setContent(readWholeFile(path), JSON_TYPE);
             });
    for (const char* method : {"GET", "POST"}) {
        addRoute(method, "/api/restartApp", Access::CHANGE, SMALL, Cost::BLOCKING,
                 [this](const HttpRequest& request, HttpResponse& response) {
                     restartApp(request, response);
                 });
    }
    addRoute("GET", "/api/logs/getServiceLog", Access::OPEN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 getServiceLog(request, response);
             });
    addRoute(
        "GET", "/api/logs/getMeasuringLog", Access::OPEN, SMALL, Cost::QUICK,
        [](const HttpRequest&, HttpResponse& response) { response.setContent("", TEXT_TYPE); });
    addRoute("GET", "/metrics", Access::OPEN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest&, HttpResponse& response) {
                 response.setContent(m_metrics.render(), MetricsRenderer::CONTENT_TYPE);
             });
    addRoute("GET", "/api/getSamplesContent", Access::OPEN, SMALL, Cost::QUICK,
             [this](const HttpRequest&, HttpResponse& response) {
                 response.setContent(m_env.statusEngine->getSamplesPerSecAsJson(), JSON_TYPE);
             });
    addRoute("GET", "/api/Docs", Access::OPEN, SMALL, Cost::QUICK,
             [this](const HttpRequest&, HttpResponse& response) {
                 response.setHeader("Location", docsLink);
                 response.status = STATUS_FOUND;
             });
    addRoute("GET", "/api/getDocsLink", Access::OPEN, SMALL, Cost::QUICK,
             [this](const HttpRequest&, HttpResponse& response) {
                 response.setContent(docsLink, TEXT_TYPE);
             });
    addRoute("GET", "/request", Access::OPEN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest&, HttpResponse& response) {
                 logInfo("sample is requested");
                 response.setContent(readWholeFile(m_env.helperDirectory + "Dir"),
                                     "application/javascript; charset=utf-8");
             });
    addRoute(
        "POST", "/api/login", Access::SIGN_IN, SMALL, Cost::QUICK,
        [this](const HttpRequest& request, HttpResponse& response) { login(request, response); });
    addRoute(
        "POST", "/api/logout", Access::SIGN_OUT, SMALL, Cost::QUICK,
        [this](const HttpRequest& request, HttpResponse& response) { logout(request, response); });
    addRoute("GET", "/api/sources", Access::OPEN, SMALL, Cost::QUICK,
             [this](const HttpRequest&, HttpResponse& response) {
                 response.setContent(SourcesDocument::render(*m_registry), JSON_TYPE);
             });
    addRoute("GET", "/api/certificates", Access::LOGIN, SMALL, Cost::BLOCKING,
             [this](const HttpRequest&, HttpResponse& response) { listCertificates(response); });
    addRoute("POST", "/api/certificates/trust", Access::CHANGE, SMALL, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 moveCertificate(request, response, true);
             });
    addRoute("POST", "/api/certificates/reject", Access::CHANGE, SMALL, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 moveCertificate(request, response, false);
             });
    addRoute("POST", "/api/password", Access::CHANGE, SMALL, Cost::BLOCKING,
             [this](const HttpRequest& request, HttpResponse& response) {
                 changePassword(request, response);
             });
}

// Decided on the head alone, before any of the body is read: what the body may be, whether the
// caller may call the route at all.
HttpServer::HeadDecision RestServerThread::checkHead(const HttpRequest& head) {
    HttpServer::HeadDecision decision;
    decision.bodyLimit = SMALL_BODY_BYTES;
    if (head.hasHeader("Transfer-Encoding")) {
        decision.answer =
            HttpResponse::text(STATUS_LENGTH_REQUIRED, "A body needs a Content-Length");
        return decision;
    }
    const std::string encoding = head.header("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
        decision.answer =
            HttpResponse::text(STATUS_UNSUPPORTED_MEDIA_TYPE, "Encoded bodies are not accepted");
        return decision;
    }
    if (head.method == "OPTIONS") {
        decision.answer = preflight(head);
        return decision;
    }
    const Route* route = findRoute(head.method, head.path);
    if (route == nullptr) {
        return decision;
    }
    decision.bodyLimit = route->bodyLimit;
    // The self-diagnosis document comes from memory; the other status documents may run
    // commands first.
    decision.quick = route->cost == Cost::QUICK || head.path == "/api/status/RuntimeTests";
    if (route->access == Access::CHANGE || route->access == Access::SIGN_OUT) {
        if (!restapi::isSameOriginRequest(head.header("Origin"), head.header("Sec-Fetch-Site"),
                                          head.header("Host"), m_tls)) {
            logWarning("RestServerThread : {} {} from another origin ({}) refused", head.method,
                       head.path, head.header("Origin"));
            decision.answer = HttpResponse::text(STATUS_FORBIDDEN, "Cross-origin request refused");
            return decision;
        }
        if (head.method == "POST" && !restapi::isJsonContentType(head.header("Content-Type"))) {
            decision.answer = HttpResponse::text(STATUS_UNSUPPORTED_MEDIA_TYPE,
                                                 "The body must be application/json");
            return decision;
        }
    }
    if (route->access == Access::CHANGE || route->access == Access::LOGIN) {
        HttpResponse refusal;
        if (!requireLogin(head, refusal)) {
            decision.answer = std::move(refusal);
        }
    } else if (route->access == Access::SIGN_IN) {
        const auto wait = m_throttle.waitFor(head.clientAddress);
        if (wait.count() > 0) {
            decision.answer =
                HttpResponse::text(STATUS_TOO_MANY_REQUESTS, "Too many failed logins; wait");
            decision.answer->setHeader("Retry-After", std::to_string(wait.count()));
        }
    }
    return decision;
}

HttpResponse RestServerThread::handle(HttpRequest& request) {
    HttpResponse response;
    if (request.method == "GET" || request.method == "HEAD") {
        for (const StaticFiles& mount : m_mounts) {
            if (auto file = mount.serve(request.path)) {
                return std::move(*file);
            }
        }
    }
    const Route* route = findRoute(request.method, request.path);
    if (route == nullptr) {
        // Whatever is not served leads to the start page.
        response.status = STATUS_FOUND;
        response.setHeader("Location", "/");
        return response;
    }
    route->handle(request, response);
    if (route->access == Access::OPEN) {
        allowListedOrigin(request, response);
    }
    return response;
}

// Only pages of the origins listed in the settings may read an open route's answer.
void RestServerThread::allowListedOrigin(const HttpRequest& request, HttpResponse& response) const {
    const std::string origin = request.header("Origin");
    if (origin.empty()) {
        return;
    }
    for (const std::string& allowed : m_allowedOrigins) {
        if (allowed == origin) {
            response.setHeader("Access-Control-Allow-Origin", origin);
            response.setHeader("Vary", "Origin");
            return;
        }
    }
}

HttpResponse RestServerThread::preflight(const HttpRequest& request) const {
    HttpResponse response;
    response.setHeader("Access-Control-Allow-Methods", " POST, GET, OPTIONS");
    response.setHeader("Access-Control-Allow-Headers", "X-Requested-With, Content-Type, Accept");
    allowListedOrigin(request, response);
    return response;
}

void RestServerThread::stopServer() {
    logInfo("Restful Service is stopping here!..");
    if (m_server) {
        m_server->stop();
    }
}

void RestServerThread::shutdownRestServer() {
    if (m_server) {
        m_server->stop();
    }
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

RestServerThread::Login RestServerThread::checkLogin(const HttpRequest& request) {
    if (!enableAuthentication) {
        return Login::GRANTED;
    }
    const std::string storedHash = storedPasswordHash();
    // A hash changed in any way (password route, settings route, the file) ends the sessions
    // opened under the old one.
    m_sessions.bindTo(storedHash);
    if (request.hasHeader("Authorization")) {
        if (m_throttle.waitFor(request.clientAddress).count() > 0) {
            return Login::THROTTLED;
        }
        const auto credentials = restapi::parseBasicAuthorization(request.header("Authorization"));
        if (credentials && credentialsMatch(credentials->user, credentials->password)) {
            m_throttle.recordSuccess(request.clientAddress);
            return Login::GRANTED;
        }
        m_throttle.recordFailure(request.clientAddress);
        return Login::WRONG;
    }
    const std::string token = restapi::cookieValue(request.header("Cookie"), SESSION_COOKIE);
    return m_sessions.use(token) ? Login::GRANTED : Login::MISSING;
}

bool RestServerThread::requireLogin(const HttpRequest& request, HttpResponse& response) {
    const Login login = checkLogin(request);
    if (login == Login::GRANTED) {
        return true;
    }
    if (login == Login::THROTTLED) {
        logWarning("RestServerThread : {} {} from {} refused: too many failed logins",
                   request.method, request.path, request.clientAddress);
        response = HttpResponse::text(STATUS_TOO_MANY_REQUESTS, "Too many failed logins; wait");
        response.setHeader("Retry-After",
                           std::to_string(m_throttle.waitFor(request.clientAddress).count()));
        return false;
    }
    logWarning("RestServerThread : {} {} refused without a valid login", request.method,
               request.path);
    response = HttpResponse::text(STATUS_UNAUTHORIZED, "Authentication required");
    response.setHeader("WWW-Authenticate", "Basic realm=\"vantrel\", charset=\"UTF-8\"");
    return false;
}

void RestServerThread::getSettings(const HttpRequest&, HttpResponse& response) {
    response.setContent(
        Json::StyledWriter().write(restapi::maskSecrets(m_env.settings->getJsonTree())), JSON_TYPE);
}

void RestServerThread::setSettings(const HttpRequest& request, HttpResponse& response) {
    const auto posted = restapi::parseSettingsBody(request.body);
    if (!posted) {
        logError("RestServerThread : The posted settings are not a JSON object; nothing changed.");
        response = HttpResponse::text(STATUS_BAD_REQUEST, WRITE_FAILED);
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
        response = HttpResponse::text(STATUS_BAD_REQUEST, refused);
        return;
    }
    if (!stored) {
        response = HttpResponse::text(STATUS_SERVER_ERROR, WRITE_FAILED);
        return;
    }
    logInfo("RestServerThread : The settings have been replaced through the API.");
    response.setContent("Done", TEXT_TYPE);
}

void RestServerThread::setDescription(const HttpRequest& request, HttpResponse& response) {
    const auto posted = restapi::parseDescriptionBody(request.body);
    if (!posted) {
        logError("RestServerThread : The posted description is not JSON; nothing changed.");
        response = HttpResponse::text(STATUS_BAD_REQUEST, WRITE_FAILED);
        return;
    }
    if (!writeDescription(Json::StyledWriter().write(*posted))) {
        response = HttpResponse::text(STATUS_SERVER_ERROR, WRITE_FAILED);
        return;
    }
    response.setContent("Done", TEXT_TYPE);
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

void RestServerThread::getServiceLog(const HttpRequest& request, HttpResponse& response) {
    const auto count = ServiceLogTail::parseLineCount(request.queryParameter("count"));
    if (!count) {
        response =
            HttpResponse::text(STATUS_BAD_REQUEST, "count must be a non-negative whole number");
        return;
    }
    std::string lines = m_logTail.lastLines(*count);
    // Whether the built-in password still works is for logged-in users only.
    if (checkLogin(request) != Login::GRANTED) {
        lines = withoutLinesContaining(lines, DEFAULT_PASSWORD_WARNING);
    }
    response.setContent(std::move(lines), TEXT_TYPE);
}

void RestServerThread::login(const HttpRequest& request, HttpResponse& response) {
    const restapi::LoginRequest credentials = restapi::parseLoginBody(request.body);
    if (!credentialsMatch(credentials.username, credentials.password)) {
        m_throttle.recordFailure(request.clientAddress);
        logWarning("RestServerThread : A login from {} was refused.", request.clientAddress);
        response = HttpResponse::text(STATUS_UNAUTHORIZED, "Invalid username or password");
        return;
    }
    m_throttle.recordSuccess(request.clientAddress);
    openSession(response);
    response.status = STATUS_OK;
}

// Ends the session of the caller's cookie, if it has one, and tells the browser to drop the
// cookie. Always a success: a session that has already ended is as good as ended.
void RestServerThread::logout(const HttpRequest& request, HttpResponse& response) {
    const std::string token = restapi::cookieValue(request.header("Cookie"), SESSION_COOKIE);
    if (m_sessions.end(token)) {
        logInfo("RestServerThread : A session was ended by a logout from {}.",
                request.clientAddress);
    }
    response.setHeader("Set-Cookie", std::string(SESSION_COOKIE) +
                                         "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                         (m_tls ? "; Secure" : ""));
    response.status = STATUS_OK;
    response.setContent("logged out", TEXT_TYPE);
}

// The session cookie: sent back only to this server, never to scripts, and over TLS only when
// the server speaks TLS.
void RestServerThread::openSession(HttpResponse& response) {
    m_sessions.bindTo(storedPasswordHash());
    const std::string token = m_sessions.open();
    if (token.empty()) {
        logError("RestServerThread : No random bytes for a session; none is opened.");
        return;
    }
    response.setHeader("Set-Cookie",
                       std::string(SESSION_COOKIE) + "=" + token +
                           "; Path=/; Max-Age=" + std::to_string(m_sessions.idleLimit().count()) +
                           "; HttpOnly; SameSite=Strict" + (m_tls ? "; Secure" : ""));
}

void RestServerThread::changePassword(const HttpRequest& request, HttpResponse& response) {
    const restapi::PasswordChangeRequest change = restapi::parsePasswordBody(request.body);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!restapi::verifyPassword(change.oldPassword, initSalt, storedPasswordHash())) {
        m_throttle.recordFailure(request.clientAddress);
        logWarning("RestServerThread : A password change was refused.");
        response = HttpResponse::text(STATUS_UNAUTHORIZED, "Invalid password");
        return;
    }
    if (change.newPassword.empty()) {
        response = HttpResponse::text(STATUS_BAD_REQUEST, "The new password must not be empty");
        return;
    }
    if (!m_env.settings->setStringChildJsonNode(
            KEY_PASSWORD, restapi::hashAndSalt(change.newPassword, initSalt))) {
        logError("RestServerThread : The new password could not be stored.");
        response = HttpResponse::text(STATUS_SERVER_ERROR, "The new password could not be stored");
        return;
    }
    // Sessions opened with the old password end; the caller gets a fresh one.
    m_sessions.clear();
    openSession(response);
    logInfo("RestServerThread : The password of the REST API has been changed.");
    response.status = STATUS_OK;
    response.setContent("changed password", TEXT_TYPE);
}

void RestServerThread::restartApp(const HttpRequest&, HttpResponse& response) {
    logInfo("Application recived restart request, will shutdown ");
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

opcua::CertificateStore* RestServerThread::certificateStore() {
    std::lock_guard<std::mutex> lock(m_certificatesMutex);
    if (!m_certificates && !m_env.pkiDirectory.empty()) {
        try {
            m_certificates = std::make_unique<opcua::CertificateStore>(m_env.pkiDirectory);
        } catch (const std::exception& e) {
            logError("RestServerThread : The certificate folders cannot be used: {}", e.what());
        }
    }
    return m_certificates.get();
}

// Own, trusted and rejected certificates of the OPC UA client, for the Certificates page.
void RestServerThread::listCertificates(HttpResponse& response) {
    opcua::CertificateStore* store = certificateStore();
    if (store == nullptr) {
        response =
            HttpResponse::text(STATUS_SERVER_ERROR, "The certificate folders cannot be used");
        return;
    }
    // The own certificate is made now when no source has needed it yet, so that a server's
    // administrator can trust it before the first connection.
    try {
        store->ownCertificate();
    } catch (const std::exception& e) {
        logError("RestServerThread : The application instance certificate cannot be made: {}",
                 e.what());
    }
    using Folder = opcua::CertificateStore::Folder;
    Json::Value document(Json::objectValue);
    const std::pair<const char*, Folder> folders[] = {
        {"own", Folder::Own}, {"trusted", Folder::Trusted}, {"rejected", Folder::Rejected}};
    for (const auto& [name, folder] : folders) {
        Json::Value list(Json::arrayValue);
        for (const opcua::CertificateInfo& info : store->list(folder)) {
            Json::Value entry;
            entry["subject"] = info.subject;
            entry["thumbprint"] = info.thumbprint;
            entry["sha256Fingerprint"] = info.sha256Fingerprint;
            entry["notBefore"] = info.notBefore;
            entry["notAfter"] = info.notAfter;
            entry["fileName"] = info.fileName;
            entry["usedBy"] = folder == Folder::Own ? "the client certificate of every OPC source"
                                                    : "servers of OPC sources";
            list.append(entry);
        }
        document[name] = list;
    }
    response.setContent(Json::StyledWriter().write(document), JSON_TYPE);
}

// Trusting moves a rejected certificate to trusted/, rejecting moves a trusted one out; the OPC
// sources see the change at their next connection attempt.
void RestServerThread::moveCertificate(const HttpRequest& request, HttpResponse& response,
                                       bool trust) {
    const auto body = restapi::parseJsonBody(request.body);
    const std::string thumbprint = body && body->isObject() && (*body)["thumbprint"].isString()
                                       ? (*body)["thumbprint"].asString()
                                       : "";
    opcua::CertificateStore* store = certificateStore();
    if (store == nullptr) {
        response =
            HttpResponse::text(STATUS_SERVER_ERROR, "The certificate folders cannot be used");
        return;
    }
    const bool moved = trust ? store->trust(thumbprint) : store->reject(thumbprint);
    if (!moved) {
        response = HttpResponse::text(STATUS_NOT_FOUND_ANSWER,
                                      trust ? "No rejected certificate has this thumbprint"
                                            : "No trusted certificate has this thumbprint");
        return;
    }
    logInfo("RestServerThread : The certificate {} has been {} through the API.", thumbprint,
            trust ? "trusted" : "rejected");
    response.setContent(trust ? "trusted" : "rejected", TEXT_TYPE);
}
