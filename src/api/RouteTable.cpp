/*
 * Keeps routes in a vector in the order they were added and finds one by a linear scan.
 */
#include "api/RouteTable.h"

#include <utility>

void RouteTable::add(std::string method, std::string path, Access access, size_t bodyLimit,
                     Cost cost, Handler handle) {
    m_routes.push_back(
        Route{std::move(method), std::move(path), access, bodyLimit, cost, std::move(handle)});
}

const RouteTable::Route* RouteTable::find(const std::string& method,
                                          const std::string& path) const {
    const std::string& wanted = method == "HEAD" ? std::string("GET") : method;
    // The first match in insertion order wins, so a prefix route added before an overlapping exact
    // one shadows it.
    for (const Route& route : m_routes) {
        if (route.method != wanted) {
            continue;
        }
        // A path of size 1 is never a prefix, so "/" matches only "/"; a prefix such as
        // "/api/status/" needs a longer path, like "/api/status/all".
        const bool prefix = route.path.size() > 1 && route.path.back() == '/';
        if (prefix ? (path.size() > route.path.size() &&
                      path.compare(0, route.path.size(), route.path) == 0)
                   : path == route.path) {
            return &route;
        }
    }
    return nullptr;
}
