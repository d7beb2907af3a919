#pragma once
// Routing by exact path (the query is not part of it) and exact method. A path that has routes
// answers 405 {"error":"method not allowed"} to any other method, HEAD and "get" included;
// a path without routes goes to the fallback (the embedded page files).

#include <map>
#include <string>

#include "core/api/http_types.h"

namespace zelk::api {

class Router {
public:
    void add(const std::string& path, const std::string& method, Handler handler);
    void setFallback(Handler handler);

    // Never throws: a handler's exception answers 500 and is logged.
    Response dispatch(const Request& request) const;

private:
    std::map<std::string, std::map<std::string, Handler>> routes_;
    Handler fallback_;
};

}  // namespace zelk::api
