#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "api/HttpMessage.h"

// The API's routes: method, path, who may call them, how large a body they take and whether
// their handler may block. Filled once before the server starts and only read afterwards.
class RouteTable {
  public:
    // Who may call a route.
    enum class Access {
        OPEN,     // anyone; pages of the allowed origins may read the answer
        LOGIN,    // a login
        CHANGE,   // a login, a JSON body (POST) and the API's own origin
        SIGN_IN,  // the login route itself: anyone, slowed down after wrong passwords
        SIGN_OUT  // the logout route: a JSON body and the API's own origin, no login
    };
    // How long a route's handler may take.
    enum class Cost {
        QUICK,    // answers from memory at once: runs on the server's I/O thread
        BLOCKING  // reads or writes files, runs commands or waits: runs on the handler pool
    };
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    struct Route {
        std::string method;
        std::string path;  // exact, or a prefix when it ends in "/"
        Access access;
        size_t bodyLimit;
        Cost cost;
        Handler handle;
    };

    void add(std::string method, std::string path, Access access, size_t bodyLimit, Cost cost,
             Handler handle);
    // The route of a request (HEAD finds the GET route); null when there is none.
    const Route* find(const std::string& method, const std::string& path) const;

  private:
    std::vector<Route> m_routes;
};
