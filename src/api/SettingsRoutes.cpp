/*
 * Registers the settings and description routes and implements their handlers. Reading the
 * settings masks secrets in the current tree before writing it out; replacing them parses the
 * body, restores masked secrets from the current tree and stores the result, all under the write
 * mutex shared with the other changing handlers. The description is read and replaced through
 * DescriptionFile, with the posted JSON written in styled form.
 */
#include "api/SettingsRoutes.h"

#include <json/json.h>

#include <exception>

#include "api/ApiLog.h"
#include "api/HttpStatus.h"
#include "api/RequestBodies.h"
#include "settings/SettingsHelper.h"

namespace {

// The same text answers a body that does not parse (400) and a store that fails (500).
constexpr const char* WRITE_FAILED = "Write Data failed";

}  // namespace

SettingsRoutes::SettingsRoutes(SettingsHelper& settings, const std::string& settingsDirectory,
                               std::mutex& writeMutex)
    : m_settings(settings), m_description(settingsDirectory), m_writeMutex(writeMutex) {}

void SettingsRoutes::addRoutes(RouteTable& routes, size_t smallBodyLimit,
                               size_t documentBodyLimit) {
    using Access = RouteTable::Access;
    using Cost = RouteTable::Cost;
    routes.add("POST", "/api/setSettings", Access::CHANGE, documentBodyLimit, Cost::BLOCKING,
               [this](const HttpRequest& request, HttpResponse& response) {
                   setSettings(request, response);
               });
    routes.add("GET", "/api/getSettings", Access::LOGIN, smallBodyLimit, Cost::BLOCKING,
               [this](const HttpRequest&, HttpResponse& response) { getSettings(response); });
    // Unlike the settings, the description may be read without a login.
    routes.add("GET", "/api/getDescription", Access::OPEN, smallBodyLimit, Cost::BLOCKING,
               [this](const HttpRequest&, HttpResponse& response) {
                   response.setContent(m_description.read(), httpstatus::JSON_TYPE);
               });
    routes.add("POST", "/api/setDescription", Access::CHANGE, documentBodyLimit, Cost::BLOCKING,
               [this](const HttpRequest& request, HttpResponse& response) {
                   setDescription(request, response);
               });
}

void SettingsRoutes::getSettings(HttpResponse& response) {
    response.setContent(Json::StyledWriter().write(restapi::maskSecrets(m_settings.getJsonTree())),
                        httpstatus::JSON_TYPE);
}

void SettingsRoutes::setSettings(const HttpRequest& request, HttpResponse& response) {
    const auto posted = restapi::parseSettingsBody(request.body);
    if (!posted) {
        apilog::error(
            "RestServerThread : The posted settings are not a JSON object; nothing changed.");
        response = HttpResponse::text(httpstatus::BAD_REQUEST, WRITE_FAILED);
        return;
    }
    bool stored = false;
    std::string refused;
    try {
        // The lock covers both the restore and the store, so the secrets copied back come from the
        // tree that gets replaced, with no other change in between.
        std::lock_guard<std::mutex> lock(m_writeMutex);
        const restapi::RestoredSecrets restored =
            restapi::restoreMaskedSecrets(*posted, m_settings.getJsonTree());
        // A null tree means the posted document was refused; its reason goes back to the caller
        // with a 400.
        if (restored.tree) {
            stored = m_settings.setJsonMainTree(*restored.tree);
        } else {
            refused = restored.error;
        }
    } catch (const std::exception& e) {
        apilog::error("RestServerThread : Storing the posted settings failed: {}", e.what());
    }
    if (!refused.empty()) {
        apilog::warning("RestServerThread : The posted settings were refused: {}", refused);
        response = HttpResponse::text(httpstatus::BAD_REQUEST, refused);
        return;
    }
    if (!stored) {
        response = HttpResponse::text(httpstatus::SERVER_ERROR, WRITE_FAILED);
        return;
    }
    apilog::info("RestServerThread : The settings have been replaced through the API.");
    response.setContent("Done", httpstatus::TEXT_TYPE);
}

void SettingsRoutes::setDescription(const HttpRequest& request, HttpResponse& response) {
    const auto posted = restapi::parseDescriptionBody(request.body);
    if (!posted) {
        apilog::error("RestServerThread : The posted description is not JSON; nothing changed.");
        response = HttpResponse::text(httpstatus::BAD_REQUEST, WRITE_FAILED);
        return;
    }
    bool written = false;
    {
        // Only the write itself is locked; parsing the body happens outside.
        std::lock_guard<std::mutex> lock(m_writeMutex);
        written = m_description.replace(Json::StyledWriter().write(*posted));
    }
    if (!written) {
        response = HttpResponse::text(httpstatus::SERVER_ERROR, WRITE_FAILED);
        return;
    }
    response.setContent("Done", httpstatus::TEXT_TYPE);
}
