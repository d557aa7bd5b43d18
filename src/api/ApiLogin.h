#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "api/HttpMessage.h"
#include "api/LoginThrottle.h"
#include "api/RestApiSettings.h"
#include "api/RouteTable.h"
#include "api/SessionStore.h"

class SettingsHelper;

// Who is logged in to the API: HTTP Basic with the API's user name and password, or the session
// cookie that POST /api/login sets and POST /api/logout ends; POST /api/password changes the
// password. Wrong passwords from one address slow that address down. Sessions end when the
// stored password hash changes, whoever changed it.
class ApiLogin {
  public:
    static constexpr const char* SESSION_COOKIE = "vantrel_session";

    enum class Result { GRANTED, MISSING, WRONG, THROTTLED };

    // `writeMutex` serialises the password change with the other handlers that change the
    // settings; `tls` tells whether the cookies are for TLS only.
    ApiLogin(SettingsHelper& settings, const RestApiSettings& read, bool tls,
             std::mutex& writeMutex);

    // The login, logout and password routes.
    void addRoutes(RouteTable& routes, size_t bodyLimit);

    Result check(const HttpRequest& request);
    // True when the request may go on; otherwise the refusal is set.
    bool require(const HttpRequest& request, HttpResponse& response);
    // How long the address must still wait before its next login attempt.
    std::chrono::seconds waitFor(const std::string& address) { return m_throttle.waitFor(address); }

  private:
    std::string storedPasswordHash();
    bool credentialsMatch(const std::string& user, const std::string& password);
    void openSession(HttpResponse& response);

    void login(const HttpRequest& request, HttpResponse& response);
    void logout(const HttpRequest& request, HttpResponse& response);
    void changePassword(const HttpRequest& request, HttpResponse& response);

    SettingsHelper& m_settings;
    const std::string m_userName;
    const std::string m_salt;
    const std::string m_initPassword;
    const bool m_enableAuthentication;
    const bool m_tls;
    std::mutex& m_writeMutex;
    SessionStore m_sessions;
    LoginThrottle m_throttle;
};
