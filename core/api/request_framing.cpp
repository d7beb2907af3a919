#include "core/api/request_framing.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>

#include "common/base/strings.h"

namespace zelk::api {
namespace {

namespace http = boost::beast::http;

constexpr Refusal kMalformed{400, "malformed request"};
constexpr Refusal kUnknownCoding{501, "transfer coding not implemented"};
constexpr Refusal kLongChunkExtension{400, "chunk extension too large"};
constexpr Refusal kLargeTrailer{431, "request header fields too large"};

// Whether every CR is followed by LF and every LF follows a CR (a CR at the very end may still
// get its LF).
bool crlfOnly(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] != '\n') return false;
    }
    return true;
}

}  // namespace

std::optional<Refusal> malformed(const boost::system::error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
    switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_chunk:
    case http::error::bad_chunk_extension:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length: return kMalformed;
    default: return std::nullopt;
    }
}

std::optional<Refusal> chunkFramingFault(std::string_view framing, size_t limit) {
    if (!crlfOnly(framing)) return kMalformed;
    if (startsWith(framing, "\r\n")) framing.remove_prefix(2);  // the end of the chunk before
    const size_t lineEnd = framing.find("\r\n");
    if (std::min(lineEnd, framing.size()) > limit) return kLongChunkExtension;
    if (lineEnd == std::string_view::npos) return std::nullopt;
    // After a chunk's line, only the last chunk's trailer section: its fields, and once whole the
    // empty line that ends it.
    std::string_view trailer = framing.substr(lineEnd + 2);
    if (trailer == "\r\n" || endsWith(trailer, "\r\n\r\n")) trailer.remove_suffix(2);
    if (trailer.size() > limit) return kLargeTrailer;
    return std::nullopt;
}

std::optional<Refusal> framingFault(const http::fields& fields, unsigned version) {
    const auto lengths = fields.equal_range(http::field::content_length);
    size_t lengthFields = 0;
    for (auto it = lengths.first; it != lengths.second; ++it) {
        if (++lengthFields > 1 || it->value().find(',') != std::string_view::npos) return kMalformed;
    }
    const auto codings = fields.equal_range(http::field::transfer_encoding);
    if (codings.first == codings.second) return std::nullopt;
    if (version < 11) return kMalformed;
    size_t chunked = 0;
    for (auto it = codings.first; it != codings.second; ++it) {
        const std::string_view value = it->value();
        size_t start = 0;
        while (start <= value.size()) {
            const size_t comma = std::min(value.find(',', start), value.size());
            const std::string_view coding = trimSpace(value.substr(start, comma - start));
            start = comma + 1;
            if (coding.empty()) continue;  // list syntax allows empty elements
            if (!equalFoldAscii(coding, "chunked")) return kUnknownCoding;
            ++chunked;
        }
    }
    if (chunked != 1) return kMalformed;
    return std::nullopt;
}

}  // namespace zelk::api
