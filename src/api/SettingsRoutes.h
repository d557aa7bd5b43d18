#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "api/DescriptionFile.h"
#include "api/HttpMessage.h"
#include "api/RouteTable.h"

class SettingsHelper;

// The routes that show and replace the settings and the channel description. Secrets in the
// settings are shown as "***" and kept where a posted document carries "***" or leaves them out.
class SettingsRoutes {
  public:
    // `writeMutex` serialises the handlers that change the settings, the description or the
    // password; `settingsDirectory` holds description.json and ends with "/".
    SettingsRoutes(SettingsHelper& settings, const std::string& settingsDirectory,
                   std::mutex& writeMutex);

    void addRoutes(RouteTable& routes, size_t smallBodyLimit, size_t documentBodyLimit);

  private:
    void getSettings(HttpResponse& response);
    void setSettings(const HttpRequest& request, HttpResponse& response);
    void setDescription(const HttpRequest& request, HttpResponse& response);

    SettingsHelper& m_settings;
    const DescriptionFile m_description;
    std::mutex& m_writeMutex;
};
