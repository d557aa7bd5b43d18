#include "api/RestApiSettings.h"

#include <json/json.h>

#include <exception>
#include <sstream>

#include "api/Credentials.h"
#include "frame/LoggerUtils.h"
#include "settings/SettingsHelper.h"

namespace {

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

RestApiSettings RestApiSettings::read(SettingsHelper& settings,
                                      const std::optional<std::string>& bindAddress,
                                      const std::optional<int>& bindPort) {
    RestApiSettings read;
    try {
        read.ip = settings.getString(KEY_IP, DEFAULT_IP);
        read.port = settings.getInt(KEY_PORT, DEFAULT_PORT);
        // An empty user name or salt would weaken the login; the built-in ones stand in.
        read.userName = settings.getString(KEY_USER_NAME, DEFAULT_USER_NAME);
        if (read.userName.empty()) {
            read.userName = DEFAULT_USER_NAME;
        }
        read.salt = settings.getString(KEY_SALT, DEFAULT_SALT);
        if (read.salt.empty()) {
            read.salt = DEFAULT_SALT;
        }
        read.initPassword =
            settings.getString(KEY_PASSWORD, restapi::hashAndSalt(DEFAULT_PASSWORD, read.salt));
        read.docsLink = settings.getString(KEY_DOCS_LINK, DEFAULT_DOCS_LINK);
        read.enableAuthentication = settings.getBool(KEY_AUTHENTICATION, true);
        read.allowedOrigins = settings.readJsonTree([](const Json::Value& tree) {
            const Json::Value* origins = memberAt(tree, KEY_ALLOWED_ORIGINS);
            return origins != nullptr ? stringsOf(*origins) : std::vector<std::string>();
        });
    } catch (const std::exception&) {
        serviceLogger()->error(
            "Please check restFullService node in settings.json. There are incorrect entries.");
    }
    if (read.initPassword.empty()) {
        read.initPassword = restapi::hashAndSalt(DEFAULT_PASSWORD, read.salt);
    }
    if (bindAddress) {
        read.ip = *bindAddress;
    }
    if (bindPort) {
        read.port = *bindPort;
    }
    if (restapi::equalInConstantTime(settings.getString(KEY_PASSWORD, read.initPassword),
                                     restapi::hashAndSalt(DEFAULT_PASSWORD, read.salt))) {
        serviceLogger()->warn("{}", DEFAULT_PASSWORD_WARNING);
    }
    if (!read.enableAuthentication) {
        serviceLogger()->warn(
            "RestServerThread : Authentication of the REST API is disabled; anyone who reaches "
            "the API can read and change the settings and restart the service.");
    }
    return read;
}
