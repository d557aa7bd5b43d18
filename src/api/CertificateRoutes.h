#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "api/HttpMessage.h"
#include "api/RouteTable.h"

namespace opcua {
class CertificateStore;
}

// The OPC UA client's certificates for the Certificates page: the own, trusted and rejected
// ones listed (with a login), and a rejected one trusted or a trusted one rejected.
class CertificateRoutes {
  public:
    // `pkiDirectory` holds the own, trusted and rejected folders and ends with "/"; empty: the
    // routes answer that the folders cannot be used.
    explicit CertificateRoutes(std::string pkiDirectory);
    ~CertificateRoutes();
    CertificateRoutes(const CertificateRoutes&) = delete;
    CertificateRoutes& operator=(const CertificateRoutes&) = delete;

    void addRoutes(RouteTable& routes, size_t bodyLimit);

  private:
    opcua::CertificateStore* store();
    void list(HttpResponse& response);
    void move(const HttpRequest& request, HttpResponse& response, bool trust);

    const std::string m_pkiDirectory;
    // Made at the first certificate request; the OPC sources keep their own view of the same
    // folder.
    std::mutex m_mutex;
    std::unique_ptr<opcua::CertificateStore> m_store;
};
