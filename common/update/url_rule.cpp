#include "common/update/url_rule.h"

#include <curl/curl.h>

#include <memory>

#include "common/base/strings.h"

namespace zelk::update {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// True when the text starts with an RFC 3986 scheme and its colon. Text without one is a
// relative reference, whose scheme is empty rather than malformed.
bool hasScheme(std::string_view s) {
    size_t i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !alpha(s[0])) return false;
    while (i < s.size() && (alpha(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    return i < s.size() && s[i] == ':';
}

Result<UrlHandle> parse(std::string_view url) {
    UrlHandle h(curl_url());
    if (!h) return Error("invalid url: out of memory");
    const std::string text(url);
    // Unknown schemes parse, so that "ftp://..." is refused for its scheme, not as malformed.
    const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
        if (!hasScheme(url)) return Error("invalid scheme: ");
        return Error(std::string("invalid url: ") + curl_url_strerror(rc));
    }
    return h;
}

std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

Status ensureAllowedURL(std::string_view url, std::string_view updateHost) {
    auto u = parse(url);
    if (!u) return u.error();
    const std::string scheme = toLowerAscii(part(u->get(), CURLUPART_SCHEME));
    if (scheme != "https") return Error("invalid scheme: " + scheme);
    std::string host = part(u->get(), CURLUPART_HOST);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host != updateHost) return Error("invalid host: " + host);
    const std::string path = part(u->get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (!startsWith(path, "/updates/")) return Error("invalid path: " + path);
    return {};
}

Result<std::string> signatureURL(std::string_view manifestUrl) {
    auto u = parse(manifestUrl);
    if (!u) return u.error();
    const std::string path = part(u->get(), CURLUPART_PATH) + ".sig";
    if (curl_url_set(u->get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
        return Error("invalid url: cannot set path");
    }
    return part(u->get(), CURLUPART_URL);
}

}  // namespace zelk::update
