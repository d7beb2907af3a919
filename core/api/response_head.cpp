#include "core/api/response_head.h"

#include <boost/beast/http/status.hpp>

namespace zelk::api {
namespace {

void appendField(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

}  // namespace

void appendResponseHead(std::string& out, const Response& res, unsigned version, bool keepAlive) {
    namespace http = boost::beast::http;
    const char line[] = {'H',
                         'T',
                         'T',
                         'P',
                         '/',
                         static_cast<char>('0' + version / 10),
                         '.',
                         static_cast<char>('0' + version % 10),
                         ' ',
                         static_cast<char>('0' + res.status / 100),
                         static_cast<char>('0' + res.status / 10 % 10),
                         static_cast<char>('0' + res.status % 10),
                         ' '};
    out.append(line, sizeof line);
    const auto reason = http::obsolete_reason(static_cast<http::status>(res.status));
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    if (!res.contentType.empty()) appendField(out, "Content-Type", res.contentType);
    for (const auto& [name, value] : res.headers) appendField(out, name, value);
    if (version < 11 && keepAlive) appendField(out, "Connection", "keep-alive");
    if (version >= 11 && !keepAlive) appendField(out, "Connection", "close");
    appendField(out, "Content-Length", std::to_string(res.body.size()));
    out.append("\r\n");
}

}  // namespace zelk::api
