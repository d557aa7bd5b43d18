#include "api/CertificateRoutes.h"

#include <json/json.h>

#include <exception>
#include <utility>

#include "api/ApiLog.h"
#include "api/HttpStatus.h"
#include "api/RequestBodies.h"
#include "opcua/CertificateStore.h"

CertificateRoutes::CertificateRoutes(std::string pkiDirectory)
    : m_pkiDirectory(std::move(pkiDirectory)) {}

CertificateRoutes::~CertificateRoutes() = default;

void CertificateRoutes::addRoutes(RouteTable& routes, size_t bodyLimit) {
    using Access = RouteTable::Access;
    using Cost = RouteTable::Cost;
    routes.add("GET", "/api/certificates", Access::LOGIN, bodyLimit, Cost::BLOCKING,
               [this](const HttpRequest&, HttpResponse& response) { list(response); });
    routes.add("POST", "/api/certificates/trust", Access::CHANGE, bodyLimit, Cost::BLOCKING,
               [this](const HttpRequest& request, HttpResponse& response) {
                   move(request, response, true);
               });
    routes.add("POST", "/api/certificates/reject", Access::CHANGE, bodyLimit, Cost::BLOCKING,
               [this](const HttpRequest& request, HttpResponse& response) {
                   move(request, response, false);
               });
}

opcua::CertificateStore* CertificateRoutes::store() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_store && !m_pkiDirectory.empty()) {
        try {
            m_store = std::make_unique<opcua::CertificateStore>(m_pkiDirectory);
        } catch (const std::exception& e) {
            apilog::error("RestServerThread : The certificate folders cannot be used: {}",
                          e.what());
        }
    }
    return m_store.get();
}

// Own, trusted and rejected certificates of the OPC UA client, for the Certificates page.
void CertificateRoutes::list(HttpResponse& response) {
    opcua::CertificateStore* certificates = store();
    if (certificates == nullptr) {
        response =
            HttpResponse::text(httpstatus::SERVER_ERROR, "The certificate folders cannot be used");
        return;
    }
    // The own certificate is made now when no source has needed it yet, so that a server's
    // administrator can trust it before the first connection.
    try {
        certificates->ownCertificate();
    } catch (const std::exception& e) {
        apilog::error("RestServerThread : The application instance certificate cannot be made: {}",
                      e.what());
    }
    using Folder = opcua::CertificateStore::Folder;
    Json::Value document(Json::objectValue);
    const std::pair<const char*, Folder> folders[] = {
        {"own", Folder::Own}, {"trusted", Folder::Trusted}, {"rejected", Folder::Rejected}};
    for (const auto& [name, folder] : folders) {
        Json::Value entries(Json::arrayValue);
        for (const opcua::CertificateInfo& info : certificates->list(folder)) {
            Json::Value entry;
            entry["subject"] = info.subject;
            entry["thumbprint"] = info.thumbprint;
            entry["sha256Fingerprint"] = info.sha256Fingerprint;
            entry["notBefore"] = info.notBefore;
            entry["notAfter"] = info.notAfter;
            entry["fileName"] = info.fileName;
            entry["usedBy"] = folder == Folder::Own ? "the client certificate of every OPC source"
                                                    : "servers of OPC sources";
            entries.append(entry);
        }
        document[name] = entries;
    }
    response.setContent(Json::StyledWriter().write(document), httpstatus::JSON_TYPE);
}

// Trusting moves a rejected certificate to trusted/, rejecting moves a trusted one out; the OPC
// sources see the change at their next connection attempt.
void CertificateRoutes::move(const HttpRequest& request, HttpResponse& response, bool trust) {
    const auto body = restapi::parseJsonBody(request.body);
    const std::string thumbprint = body && body->isObject() && (*body)["thumbprint"].isString()
                                       ? (*body)["thumbprint"].asString()
                                       : "";
    opcua::CertificateStore* certificates = store();
    if (certificates == nullptr) {
        response =
            HttpResponse::text(httpstatus::SERVER_ERROR, "The certificate folders cannot be used");
        return;
    }
    const bool moved = trust ? certificates->trust(thumbprint) : certificates->reject(thumbprint);
    if (!moved) {
        response = HttpResponse::text(httpstatus::NOT_FOUND,
                                      trust ? "No rejected certificate has this thumbprint"
                                            : "No trusted certificate has this thumbprint");
        return;
    }
    apilog::info("RestServerThread : The certificate {} has been {} through the API.", thumbprint,
                 trust ? "trusted" : "rejected");
    response.setContent(trust ? "trusted" : "rejected", httpstatus::TEXT_TYPE);
}
