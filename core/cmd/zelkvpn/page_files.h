#pragma once
// The embedded web page's files, answered for every path that no API route takes.

#include "core/api/http_types.h"

namespace zelk::cmd {

api::Response servePageFiles(const api::Request& request);

}  // namespace zelk::cmd
