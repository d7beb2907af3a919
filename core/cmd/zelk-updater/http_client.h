#pragma once
// HTTPS for the manifest, its signature and the package, on libcurl: TLS 1.2 or newer, every
// request done within 30 s (body included), at most 10 redirects and only to https, and the
// optional certificate pin from ZELK_PINNED_SPKI_SHA256.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/update/signature.h"

namespace zelk::updater {

inline constexpr auto kRequestTimeout = std::chrono::seconds(30);
// Manifests and signatures are a few hundred bytes; a larger answer is refused.
inline constexpr size_t kMaxMetadataBody = size_t{1} << 20;
inline constexpr size_t kReadBlock = 32768;

class HttpClient {
public:
    // Reads ZELK_PINNED_SPKI_SHA256 (trimmed). A pin that does not decode is logged as
    // "invalid pin: ..." and the client goes unpinned.
    static HttpClient newHTTPClient();

    explicit HttpClient(std::optional<update::PinDigest> pin, std::chrono::milliseconds timeout = kRequestTimeout);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) = delete;

    bool pinned() const { return pin_.has_value(); }

    // The whole body of a 2xx answer. Errors: "Get \"<url>\": <cause>", "bad status: 404 Not
    // Found", or a body over maxBody bytes.
    Result<std::string> fetchBytes(std::string_view url, size_t maxBody = kMaxMetadataBody);

    // Streams the body of a 2xx answer to sink in blocks of at most 32768 bytes; total is the
    // announced length or -1. A sink error ends the transfer and is returned. Gives the total.
    using Sink = std::function<Status(std::string_view block, int64_t total)>;
    Result<int64_t> stream(std::string_view url, const Sink& sink);

private:
    struct Handle;
    std::unique_ptr<Handle> h_;
    std::optional<update::PinDigest> pin_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zelk::updater
