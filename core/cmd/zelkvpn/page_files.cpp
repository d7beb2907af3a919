#include "core/cmd/zelkvpn/page_files.h"

namespace zelk::cmd {

// The page's files are not embedded in this build yet: every path outside the API is unknown.
api::Response servePageFiles(const api::Request&) { return api::Response::text(404, "404 page not found\n"); }

}  // namespace zelk::cmd
