#include "api/RestServerThread.h"

#include <boost/filesystem.hpp>
#include <utility>

#include "api/HttpStatus.h"
#include "api/RequestHead.h"
#include "api/SettingsRoutes.h"
#include "api/StatusRoutes.h"
#include "frame/LoggerUtils.h"

namespace fs = boost::filesystem;

namespace {

constexpr const char* CERT_FILE = "vesk-cert.crt";
constexpr const char* KEY_FILE = "vesk-key.key";
// Every answer carries these. The web UI uses its own files only (no inline code or styles).
const std::vector<std::pair<std::string, std::string>> SECURITY_HEADERS = {
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy",
     "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
     "frame-ancestors 'none'; form-action 'self'"},
    {"Referrer-Policy", "no-referrer"},
};

}  // namespace

RestServerThread::RestServerThread() : RestServerThread(RestServerEnvironment::service()) {}

RestServerThread::RestServerThread(RestServerEnvironment environment)
    : m_env(std::move(environment)),
      m_certificates(m_env.pkiDirectory),
      m_restart(m_env.services.shutdownOrProcess(), RESTART_DELAY) {
    serviceLogger()->info("RestServerThread is initialized");
    m_settings = RestApiSettings::read(*m_env.settings, m_env.bindAddress, m_env.bindPort);
    serviceLogger()->info("Rest server is available in the address {}:{}", m_settings.ip,
                          m_settings.port);
    initialize();
}

RestServerThread::~RestServerThread() {
    serviceLogger()->info("RestServerThread::~RestServerThread");
    shutdownRestServer();
    m_restart.stop();
}

void RestServerThread::initialize() {
    createServer();
    addRoutes();
    std::string error;
    m_boundPort = m_server->bind(m_settings.ip, m_settings.port, error);
    if (m_boundPort < 0) {
        serviceLogger()->error(
            "RestServerThread : Could not bind {}:{} ({}); the service runs without its API.",
            m_settings.ip, m_settings.port, error);
        return;
    }
    serviceLogger()->info("Rest server has started..");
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
        serviceLogger()->info("Cert files do exist and SSL server will start...\n");
        std::string error;
        m_tls = m_server->useTls(certPath, keyPath, error);
        if (!m_tls) {
            serviceLogger()->error("SSL server has an error we start normal server instead...\n");
            serviceLogger()->error("RestServerThread : TLS cannot be used: {}", error);
        }
    } else {
        serviceLogger()->error(
            "Cert files do not exist. SSL server can not start we will Start normal Server...\n");
    }
    m_mounts.emplace_back("/", m_env.helperDirectory + "UI/public");
    m_mounts.emplace_back("/assets", "./assets");
}

void RestServerThread::addRoutes() {
    m_login = std::make_unique<ApiLogin>(*m_env.settings, m_settings, m_tls, m_writeMutex);
    m_status = std::make_unique<StatusRoutes>(m_env, m_settings.docsLink, *m_login);
    m_settingsRoutes =
        std::make_unique<SettingsRoutes>(*m_env.settings, m_env.settingsDirectory, m_writeMutex);

    m_status->addRoutes(m_routes, SMALL_BODY_BYTES);
    m_settingsRoutes->addRoutes(m_routes, SMALL_BODY_BYTES, DOCUMENT_BODY_BYTES);
    m_restart.addRoutes(m_routes, SMALL_BODY_BYTES);
    m_login->addRoutes(m_routes, SMALL_BODY_BYTES);
    m_certificates.addRoutes(m_routes, SMALL_BODY_BYTES);
}

// Decided on the head alone, before any of the body is read: what the body may be, whether the
// caller may call the route at all.
HttpServer::HeadDecision RestServerThread::checkHead(const HttpRequest& head) {
    using Access = RouteTable::Access;
    HttpServer::HeadDecision decision;
    decision.bodyLimit = SMALL_BODY_BYTES;
    if (head.hasHeader("Transfer-Encoding")) {
        decision.answer =
            HttpResponse::text(httpstatus::LENGTH_REQUIRED, "A body needs a Content-Length");
        return decision;
    }
    const std::string encoding = head.header("Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
        decision.answer = HttpResponse::text(httpstatus::UNSUPPORTED_MEDIA_TYPE,
                                             "Encoded bodies are not accepted");
        return decision;
    }
    if (head.method == "OPTIONS") {
        decision.answer = preflight(head);
        return decision;
    }
    const RouteTable::Route* route = m_routes.find(head.method, head.path);
    if (route == nullptr) {
        return decision;
    }
    decision.bodyLimit = route->bodyLimit;
    // The self-diagnosis document comes from memory; the other status documents may run
    // commands first.
    decision.quick =
        route->cost == RouteTable::Cost::QUICK || head.path == "/api/status/RuntimeTests";
    if (route->access == Access::CHANGE || route->access == Access::SIGN_OUT) {
        if (!restapi::isSameOriginRequest(head.header("Origin"), head.header("Sec-Fetch-Site"),
                                          head.header("Host"), m_tls)) {
            serviceLogger()->warn("RestServerThread : {} {} from another origin ({}) refused",
                                  head.method, head.path, head.header("Origin"));
            decision.answer =
                HttpResponse::text(httpstatus::FORBIDDEN, "Cross-origin request refused");
            return decision;
        }
        if (head.method == "POST" && !restapi::isJsonContentType(head.header("Content-Type"))) {
            decision.answer = HttpResponse::text(httpstatus::UNSUPPORTED_MEDIA_TYPE,
                                                 "The body must be application/json");
            return decision;
        }
    }
    if (route->access == Access::CHANGE || route->access == Access::LOGIN) {
        HttpResponse refusal;
        if (!m_login->require(head, refusal)) {
            decision.answer = std::move(refusal);
        }
    } else if (route->access == Access::SIGN_IN) {
        const auto wait = m_login->waitFor(head.clientAddress);
        if (wait.count() > 0) {
            decision.answer =
                HttpResponse::text(httpstatus::TOO_MANY_REQUESTS, "Too many failed logins; wait");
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
    const RouteTable::Route* route = m_routes.find(request.method, request.path);
    if (route == nullptr) {
        // Whatever is not served leads to the start page.
        response.status = httpstatus::FOUND;
        response.setHeader("Location", "/");
        return response;
    }
    route->handle(request, response);
    if (route->access == RouteTable::Access::OPEN) {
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
    for (const std::string& allowed : m_settings.allowedOrigins) {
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
    serviceLogger()->info("Restful Service is stopping here!..");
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
    return m_status->statusDocument(request);
}
