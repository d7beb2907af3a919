#pragma once
// The status line and header of an answer, written straight into a buffer the connection keeps:
// the status line with the request's version, Content-Type, the further headers in order,
// "Connection: close" (HTTP/1.1 without keep-alive) or "Connection: keep-alive" (HTTP/1.0 with
// it), and Content-Length, the size of the whole body also for HEAD.

#include <string>

#include "core/api/http_types.h"

namespace zelk::api {

// version as the parser gives it (11 for HTTP/1.1); status 100-999.
void appendResponseHead(std::string& out, const Response& res, unsigned version, bool keepAlive);

}  // namespace zelk::api
