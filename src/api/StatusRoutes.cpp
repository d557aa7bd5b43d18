/*
 * Registers the status, log, metrics, documentation and source routes, all open to anyone, and
 * implements the few handlers that do more than one call. Status requests are mapped by name to
 * calls on the status engine, and an empty answer is replaced by a fixed message. The service log
 * tail is read through ServiceLogTail and, for callers without a granted login, filtered of the
 * lines that carry the default-password warning. QUICK routes answer from memory; those that read
 * files or render metrics are BLOCKING.
 */
#include "api/StatusRoutes.h"

#include <boost/filesystem.hpp>
#include <iostream>
#include <string_view>

#include "api/ApiLogin.h"
#include "api/HttpStatus.h"
#include "api/RestApiSettings.h"
#include "api/SourcesDocument.h"
#include "api/WholeFile.h"
#include "frame/LoggerUtils.h"
#include "model/VantrelMetaInformation.h"
#include "status/StatusEngineRest.h"

namespace {

constexpr const char* VERSION_FILE = "version.json";
constexpr const char* NO_STATUS = "ErrorMessage here";

// The lines of a log text without those that contain `needle`.
std::string withoutLinesContaining(const std::string& text, const std::string& needle) {
    // A text without the needle is returned as it is, with no line-by-line copy.
    if (text.find(needle) == std::string::npos) {
        return text;
    }
    std::string result;
    result.reserve(text.size());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // Each line keeps its line feed, and a last line without one is kept as well: "a\npw\nb"
        // with needle "pw" gives "a\nb".
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, end - start);
        if (line.find(needle) == std::string_view::npos) {
            result.append(line);
        }
        start = end;
    }
    return result;
}

}  // namespace

StatusRoutes::StatusRoutes(const RestServerEnvironment& environment, std::string docsLink,
                           ApiLogin& login)
    : m_env(environment),
      m_docsLink(std::move(docsLink)),
      m_registry(m_env.services.registryOrProcess()),
      m_login(login),
      m_logTail(m_env.serviceLogFile),
      m_metrics(MetricsEnvironment{m_env.services, nullptr}) {}

void StatusRoutes::addRoutes(RouteTable& routes, size_t bodyLimit) {
    using Access = RouteTable::Access;
    using Cost = RouteTable::Cost;
    // The lambdas capture helper by value, so each holds its own copy of the directory string.
    const std::string& helper = m_env.helperDirectory;
    routes.add("GET", "/", Access::OPEN, bodyLimit, Cost::BLOCKING,
               [helper](const HttpRequest&, HttpResponse& response) {
                   response.setContent(readWholeFile(helper + "UI/public/index.html"), "text/html");
               });
    routes.add(
        "GET", "/api/status/", Access::OPEN, bodyLimit, Cost::BLOCKING,
        [this](const HttpRequest& request, HttpResponse& response) {
            // The route is a prefix, so wanted is never empty: "/api/status/buffer" gives
            // "buffer".
            const std::string wanted = request.path.substr(std::string("/api/status/").size());
            std::cout << "request0: " + request.path + "\nrequest1: " + wanted + "\n" << std::flush;
            response.setContent(statusDocument(wanted), httpstatus::JSON_TYPE);
        });
    routes.add("GET", "/api/version", Access::OPEN, bodyLimit, Cost::BLOCKING,
               [this](const HttpRequest&, HttpResponse& response) {
                   // The development layout's helper mirroring leaves no version file in the
                   // helper directory; the one the version information reads stands in for it.
                   std::string path = m_env.helperDirectory + VERSION_FILE;
                   if (!boost::filesystem::exists(path)) {
                       path = m_env.appsDirectory + VERSION_FILE;
                   }
                   response.setContent(readWholeFile(path), httpstatus::JSON_TYPE);
               });
    routes.add("GET", "/api/logs/getServiceLog", Access::OPEN, bodyLimit, Cost::BLOCKING,
               [this](const HttpRequest& request, HttpResponse& response) {
                   getServiceLog(request, response);
               });
    // The measuring log is always answered with an empty text.
    routes.add("GET", "/api/logs/getMeasuringLog", Access::OPEN, bodyLimit, Cost::QUICK,
               [](const HttpRequest&, HttpResponse& response) {
                   response.setContent("", httpstatus::TEXT_TYPE);
               });
    routes.add("GET", "/metrics", Access::OPEN, bodyLimit, Cost::BLOCKING,
               [this](const HttpRequest&, HttpResponse& response) {
                   response.setContent(m_metrics.render(), MetricsRenderer::CONTENT_TYPE);
               });
    routes.add("GET", "/api/getSamplesContent", Access::OPEN, bodyLimit, Cost::QUICK,
               [this](const HttpRequest&, HttpResponse& response) {
                   response.setContent(m_env.statusEngine->getSamplesPerSecAsJson(),
                                       httpstatus::JSON_TYPE);
               });
    // Redirects with 302 to the documentation link.
    routes.add("GET", "/api/Docs", Access::OPEN, bodyLimit, Cost::QUICK,
               [this](const HttpRequest&, HttpResponse& response) {
                   response.setHeader("Location", m_docsLink);
                   response.status = httpstatus::FOUND;
               });
    routes.add("GET", "/api/getDocsLink", Access::OPEN, bodyLimit, Cost::QUICK,
               [this](const HttpRequest&, HttpResponse& response) {
                   response.setContent(m_docsLink, httpstatus::TEXT_TYPE);
               });
    routes.add("GET", "/request", Access::OPEN, bodyLimit, Cost::BLOCKING,
               [helper](const HttpRequest&, HttpResponse& response) {
                   serviceLogger()->info("sample is requested");
                   response.setContent(readWholeFile(helper + "Dir"),
                                       "application/javascript; charset=utf-8");
               });
    // Runs as QUICK, on the I/O thread; render reads the registry and each shared description.
    routes.add("GET", "/api/sources", Access::OPEN, bodyLimit, Cost::QUICK,
               [this](const HttpRequest&, HttpResponse& response) {
                   response.setContent(SourcesDocument::render(*m_registry), httpstatus::JSON_TYPE);
               });
}

std::string StatusRoutes::statusDocument(const std::string& request) const {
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
        // "RuntimeTests" is looked up under the status name "Self diagnosis"; any other unknown
        // word is passed to getStatusByName as it stands.
        document = engine->getStatusByName("Self diagnosis");
    } else {
        document = engine->getStatusByName(request);
    }
    // An empty document from any branch becomes the fixed NO_STATUS text.
    return document.empty() ? NO_STATUS : document;
}

void StatusRoutes::getServiceLog(const HttpRequest& request, HttpResponse& response) {
    // A count with a sign, blank or letter, such as "-5" or "10a", gets a 400; an empty value
    // gives the default of 1000 lines, and one too large for size_t asks for every line.
    const auto count = ServiceLogTail::parseLineCount(request.queryParameter("count"));
    if (!count) {
        response = HttpResponse::text(httpstatus::BAD_REQUEST,
                                      "count must be a non-negative whole number");
        return;
    }
    // The tail is read before the login check; only the filtering depends on it.
    std::string lines = m_logTail.lastLines(*count);
    // Whether the built-in password still works is for logged-in users only.
    if (m_login.check(request) != ApiLogin::Result::GRANTED) {
        lines = withoutLinesContaining(lines, RestApiSettings::DEFAULT_PASSWORD_WARNING);
    }
    response.setContent(std::move(lines), httpstatus::TEXT_TYPE);
}
