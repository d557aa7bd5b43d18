#pragma once

#include <cstddef>
#include <string>

#include "api/HttpMessage.h"
#include "api/MetricsRenderer.h"
#include "api/RestServerEnvironment.h"
#include "api/RouteTable.h"
#include "api/ServiceLogTail.h"

class ApiLogin;
class VantrelMetaInformation;

// The open routes that show what the service does: the web UI's start page, the status
// documents, the version file, the service-log tail, the recent samples, the sources with their
// descriptions, the metrics for Prometheus and the documentation link.
class StatusRoutes {
  public:
    // `login` decides whether the log tail may show the default-password warning.
    StatusRoutes(const RestServerEnvironment& environment, std::string docsLink, ApiLogin& login);

    void addRoutes(RouteTable& routes, size_t bodyLimit);

    // The document a status request names: "all", "source", "processing", "buffer",
    // "sampling", "RuntimeTests" or the exact name of a provider; "ErrorMessage here" when
    // that is empty.
    std::string statusDocument(const std::string& request) const;

  private:
    void getServiceLog(const HttpRequest& request, HttpResponse& response);

    const RestServerEnvironment m_env;
    const std::string m_docsLink;
    VantrelMetaInformation* const m_registry;
    ApiLogin& m_login;
    const ServiceLogTail m_logTail;
    const MetricsRenderer m_metrics;
};
