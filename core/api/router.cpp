#include "core/api/router.h"

#include <exception>

#include "common/log/log.h"

namespace zelk::api {

void Router::add(const std::string& path, const std::string& method, Handler handler, Runs runs) {
    routes_[path][method] = Route{std::move(handler), runs};
}

void Router::setFallback(Handler handler, Runs runs) { fallback_ = Route{std::move(handler), runs}; }

const Router::Route* Router::find(const Request& request) const {
    const auto route = routes_.find(request.path);
    if (route == routes_.end()) return fallback_.handler ? &fallback_ : nullptr;
    const auto handler = route->second.find(request.method);
    return handler == route->second.end() ? nullptr : &handler->second;
}

Runs Router::runs(const Request& request) const {
    const Route* route = find(request);
    return route == nullptr ? Runs::Quick : route->runs;
}

Response Router::dispatch(const Request& request) const {
    try {
        if (const Route* route = find(request)) return route->handler(request);
        if (routes_.find(request.path) == routes_.end()) return Response::text(404, "404 page not found\n");
        return Response::error(405, "method not allowed");
    } catch (const std::exception& e) {
        log::line("api: " + request.method + " " + request.path + " failed: " + e.what());
    } catch (...) {
        log::line("api: " + request.method + " " + request.path + " failed");
    }
    return Response::error(500, "internal error");
}

}  // namespace zelk::api
