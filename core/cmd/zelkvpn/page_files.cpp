#include "core/cmd/zelkvpn/page_files.h"

#include <string>

#include "core/cmd/zelkvpn/ui/ui_files.h"

namespace zelk::cmd {

// "/", "/style.css" and "/app.js" answer the embedded files, whatever the method, as a static
// file server does; every other path is unknown.
api::Response servePageFiles(const api::Request& request) {
    const auto file = ui::find(request.path);
    if (!file) return api::Response::text(404, "404 page not found\n");
    api::Response res{200, file->contentType, std::string(file->body), {}};
    res.headers.emplace_back("Content-Security-Policy", std::string(ui::contentSecurityPolicy));
    return res;
}

}  // namespace zelk::cmd
