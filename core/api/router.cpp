#include "core/api/router.h"

#include <exception>

#include "common/log/log.h"

namespace zelk::api {

void Router::add(const std::string& path, const std::string& method, Handler handler) {
    routes_[path][method] = std::move(handler);
}

void Router::setFallback(Handler handler) { fallback_ = std::move(handler); }

Response Router::dispatch(const Request& request) const {
    try {
        const auto route = routes_.find(request.path);
        if (route == routes_.end()) {
            if (fallback_) return fallback_(request);
            return Response::text(404, "404 page not found\n");
        }
        const auto handler = route->second.find(request.method);
        if (handler == route->second.end()) return Response::error(405, "method not allowed");
        return handler->second(request);
    } catch (const std::exception& e) {
        log::line("api: " + request.method + " " + request.path + " failed: " + e.what());
    } catch (...) {
        log::line("api: " + request.method + " " + request.path + " failed");
    }
    return Response::error(500, "internal error");
}

}  // namespace zelk::api
