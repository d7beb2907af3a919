#pragma once
// Routing by exact path (the query is not part of it) and exact method. A path that has routes
// answers 405 {"error":"method not allowed"} to any other method, HEAD and "get" included;
// a path without routes goes to the fallback (the embedded page files).

#include <map>
#include <string>
#include <string_view>

#include "core/api/http_types.h"

namespace zelk::api {

// How a handler runs. A quick one answers from memory without waiting on anything (no file,
// no command, no lock held by slow work), so the server calls it on the connection's own
// thread. Any other runs on handler threads, where waiting holds up no other connection, in a
// lane of its kind (work_lanes.h): each lane has threads and a cap of its own, so no kind of
// work waits behind another.
enum class Runs {
    OnPool,      // changes of the user's data: import, delete, settings
    Quick,       // from memory, on the connection's thread
    Connection,  // connect and disconnect, which the user waits for
    Bulk,        // large reads (the proxy logs)
};

class Router {
public:
    void add(const std::string& path, const std::string& method, Handler handler, Runs runs = Runs::OnPool);
    void setFallback(Handler handler, Runs runs = Runs::OnPool);

    // Never throws: a handler's exception answers 500 and is logged.
    Response dispatch(const Request& request) const;
    // How the request's answer is made; Quick for the router's own 404 and 405 answers.
    Runs runs(const Request& request) const;

private:
    struct Route {
        Handler handler;
        Runs runs = Runs::OnPool;
    };
    // The route that answers the request; nullptr for the router's own 404 and 405 answers.
    const Route* find(const Request& request) const;

    std::map<std::string, std::map<std::string, Route, std::less<>>, std::less<>> routes_;
    Route fallback_;
};

}  // namespace zelk::api
