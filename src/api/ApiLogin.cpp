#include "api/ApiLogin.h"

#include "api/ApiLog.h"
#include "api/Credentials.h"
#include "api/HttpStatus.h"
#include "api/RequestBodies.h"
#include "api/RequestHead.h"
#include "settings/SettingsHelper.h"

ApiLogin::ApiLogin(SettingsHelper& settings, const RestApiSettings& read, bool tls,
                   std::mutex& writeMutex)
    : m_settings(settings),
      m_userName(read.userName),
      m_salt(read.salt),
      m_initPassword(read.initPassword),
      m_enableAuthentication(read.enableAuthentication),
      m_tls(tls),
      m_writeMutex(writeMutex) {}

void ApiLogin::addRoutes(RouteTable& routes, size_t bodyLimit) {
    using Access = RouteTable::Access;
    using Cost = RouteTable::Cost;
    routes.add(
        "POST", "/api/login", Access::SIGN_IN, bodyLimit, Cost::QUICK,
        [this](const HttpRequest& request, HttpResponse& response) { login(request, response); });
    routes.add(
        "POST", "/api/logout", Access::SIGN_OUT, bodyLimit, Cost::QUICK,
        [this](const HttpRequest& request, HttpResponse& response) { logout(request, response); });
    routes.add("POST", "/api/password", Access::CHANGE, bodyLimit, Cost::BLOCKING,
               [this](const HttpRequest& request, HttpResponse& response) {
                   changePassword(request, response);
               });
}

std::string ApiLogin::storedPasswordHash() {
    return m_settings.getString(RestApiSettings::KEY_PASSWORD, m_initPassword);
}

bool ApiLogin::credentialsMatch(const std::string& user, const std::string& password) {
    // Both checks always run, so the answer takes as long for a wrong name as for a wrong
    // password.
    const bool userMatches = restapi::equalInConstantTime(user, m_userName);
    const bool passwordMatches = restapi::verifyPassword(password, m_salt, storedPasswordHash());
    return userMatches && passwordMatches;
}

ApiLogin::Result ApiLogin::check(const HttpRequest& request) {
    if (!m_enableAuthentication) {
        return Result::GRANTED;
    }
    const std::string storedHash = storedPasswordHash();
    // A hash changed in any way (password route, settings route, the file) ends the sessions
    // opened under the old one.
    m_sessions.bindTo(storedHash);
    if (request.hasHeader("Authorization")) {
        if (m_throttle.waitFor(request.clientAddress).count() > 0) {
            return Result::THROTTLED;
        }
        const auto credentials = restapi::parseBasicAuthorization(request.header("Authorization"));
        if (credentials && credentialsMatch(credentials->user, credentials->password)) {
            m_throttle.recordSuccess(request.clientAddress);
            return Result::GRANTED;
        }
        m_throttle.recordFailure(request.clientAddress);
        return Result::WRONG;
    }
    const std::string token = restapi::cookieValue(request.header("Cookie"), SESSION_COOKIE);
    return m_sessions.use(token) ? Result::GRANTED : Result::MISSING;
}

bool ApiLogin::require(const HttpRequest& request, HttpResponse& response) {
    const Result result = check(request);
    if (result == Result::GRANTED) {
        return true;
    }
    if (result == Result::THROTTLED) {
        apilog::warning("RestServerThread : {} {} from {} refused: too many failed logins",
                        request.method, request.path, request.clientAddress);
        response =
            HttpResponse::text(httpstatus::TOO_MANY_REQUESTS, "Too many failed logins; wait");
        response.setHeader("Retry-After",
                           std::to_string(m_throttle.waitFor(request.clientAddress).count()));
        return false;
    }
    apilog::warning("RestServerThread : {} {} refused without a valid login", request.method,
                    request.path);
    response = HttpResponse::text(httpstatus::UNAUTHORIZED, "Authentication required");
    response.setHeader("WWW-Authenticate", "Basic realm=\"vantrel\", charset=\"UTF-8\"");
    return false;
}

void ApiLogin::login(const HttpRequest& request, HttpResponse& response) {
    const restapi::LoginRequest credentials = restapi::parseLoginBody(request.body);
    if (!credentialsMatch(credentials.username, credentials.password)) {
        m_throttle.recordFailure(request.clientAddress);
        apilog::warning("RestServerThread : A login from {} was refused.", request.clientAddress);
        response = HttpResponse::text(httpstatus::UNAUTHORIZED, "Invalid username or password");
        return;
    }
    m_throttle.recordSuccess(request.clientAddress);
    openSession(response);
    response.status = httpstatus::OK;
}

// Ends the session of the caller's cookie, if it has one, and tells the browser to drop the
// cookie. Always a success: a session that has already ended is as good as ended.
void ApiLogin::logout(const HttpRequest& request, HttpResponse& response) {
    const std::string token = restapi::cookieValue(request.header("Cookie"), SESSION_COOKIE);
    if (m_sessions.end(token)) {
        apilog::info("RestServerThread : A session was ended by a logout from {}.",
                     request.clientAddress);
    }
    response.setHeader("Set-Cookie", std::string(SESSION_COOKIE) +
                                         "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
                                         (m_tls ? "; Secure" : ""));
    response.status = httpstatus::OK;
    response.setContent("logged out", httpstatus::TEXT_TYPE);
}

// The session cookie: sent back only to this server, never to scripts, and over TLS only when
// the server speaks TLS.
void ApiLogin::openSession(HttpResponse& response) {
    m_sessions.bindTo(storedPasswordHash());
    const std::string token = m_sessions.open();
    if (token.empty()) {
        apilog::error("RestServerThread : No random bytes for a session; none is opened.");
        return;
    }
    response.setHeader("Set-Cookie",
                       std::string(SESSION_COOKIE) + "=" + token +
                           "; Path=/; Max-Age=" + std::to_string(m_sessions.idleLimit().count()) +
                           "; HttpOnly; SameSite=Strict" + (m_tls ? "; Secure" : ""));
}

void ApiLogin::changePassword(const HttpRequest& request, HttpResponse& response) {
    const restapi::PasswordChangeRequest change = restapi::parsePasswordBody(request.body);
    std::lock_guard<std::mutex> lock(m_writeMutex);
    if (!restapi::verifyPassword(change.oldPassword, m_salt, storedPasswordHash())) {
        m_throttle.recordFailure(request.clientAddress);
        apilog::warning("RestServerThread : A password change was refused.");
        response = HttpResponse::text(httpstatus::UNAUTHORIZED, "Invalid password");
        return;
    }
    if (change.newPassword.empty()) {
        response =
            HttpResponse::text(httpstatus::BAD_REQUEST, "The new password must not be empty");
        return;
    }
    if (!m_settings.setStringChildJsonNode(RestApiSettings::KEY_PASSWORD,
                                           restapi::hashAndSalt(change.newPassword, m_salt))) {
        apilog::error("RestServerThread : The new password could not be stored.");
        response =
            HttpResponse::text(httpstatus::SERVER_ERROR, "The new password could not be stored");
        return;
    }
    // Sessions opened with the old password end; the caller gets a fresh one.
    m_sessions.clear();
    openSession(response);
    apilog::info("RestServerThread : The password of the REST API has been changed.");
    response.status = httpstatus::OK;
    response.setContent("changed password", httpstatus::TEXT_TYPE);
}
