#include "http_client.h"

#include <curl/curl.h>

#include <cstdlib>

#include "common/base/strings.h"
#include "common/encoding/encoding.h"
#include "common/fs/files.h"
#include "platform.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

struct Transfer {
    const HttpClient::Sink* sink = nullptr;
    CURL* curl = nullptr;
    std::string statusLine;  // "404 Not Found" of the last response
    bool badStatus = false;
    std::optional<Error> sinkError;
    int64_t total = -1;
};

bool isSuccess(long code) { return code >= 200 && code <= 299; }

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    // Each response of a redirect chain starts with its status line; keep the last one's.
    if (startsWith(line, "HTTP/")) {
        const size_t space = line.find(' ');
        t->statusLine = space == std::string_view::npos ? "" : std::string(trimSpace(line.substr(space + 1)));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (!isSuccess(code)) {
        t->badStatus = true;
        return CURL_WRITEFUNC_ERROR;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    t->total = length;
    std::string_view rest(data, size * count);
    while (!rest.empty()) {
        const std::string_view block = rest.substr(0, kReadBlock);
        if (auto st = (*t->sink)(block, t->total); !st) {
            t->sinkError = st.error();
            return CURL_WRITEFUNC_ERROR;
        }
        rest.remove_prefix(block.size());
    }
    return size * count;
}

std::string causeOf(CURLcode rc, const char* errbuf) {
    switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS: return "stopped after 10 redirects";
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "pinned cert mismatch";
    default: break;
    }
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace

struct HttpClient::Handle {
    CURL* curl = curl_easy_init();
    char errbuf[CURL_ERROR_SIZE] = {};
    ~Handle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient HttpClient::newHTTPClient() {
    const char* env = std::getenv("ZELK_PINNED_SPKI_SHA256");
    const std::string_view text = env ? trimSpace(env) : std::string_view();
    if (text.empty()) return HttpClient(std::nullopt);
    auto pin = update::decodePin(text);
    if (!pin) {
        logf("invalid pin: " + pin.error().message());
        return HttpClient(std::nullopt);
    }
    return HttpClient(*pin);
}

HttpClient::HttpClient(std::optional<update::PinDigest> pin, std::chrono::milliseconds timeout)
    : h_(std::make_unique<Handle>()), pin_(pin), timeout_(timeout) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;

Result<int64_t> HttpClient::stream(std::string_view url, const Sink& sink) {
    CURL* c = h_->curl;
    if (!c) return Error("http client: cannot create a transfer");
    const std::string target(url);
    curl_easy_reset(c);
    Transfer t;
    t.sink = &sink;
    t.curl = c;
    h_->errbuf[0] = '\0';
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h_->errbuf);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // A redirect must not lead the download off TLS.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kReadBlock));
    const auto trust = trustFileOverride();
    const std::string trustFile = trust ? fs::pathText(*trust) : std::string();
    if (trust) curl_easy_setopt(c, CURLOPT_CAINFO, trustFile.c_str());
    std::string pinText;
    if (pin_) {
        // curl checks the pin after verifying the chain and name, on every connection of the
        // request, redirects included. A pinned client goes direct, never through a proxy.
        pinText = "sha256//" + encoding::base64Encode(*pin_);
        curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinText.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (t.sinkError) return *t.sinkError;
    if (t.badStatus || (rc == CURLE_OK && !isSuccess(code))) return Error("bad status: " + t.statusLine);
    if (rc != CURLE_OK) return Error("Get " + quote(target) + ": " + causeOf(rc, h_->errbuf));
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return static_cast<int64_t>(length);
}

Result<std::string> HttpClient::fetchBytes(std::string_view url, size_t maxBody) {
    std::string body;
    const Sink collect = [&](std::string_view block, int64_t total) -> Status {
        if (total > static_cast<int64_t>(maxBody) || body.size() + block.size() > maxBody) {
            return Error("response body over " + std::to_string(maxBody) + " bytes");
        }
        body.append(block);
        return {};
    };
    auto r = stream(url, collect);
    if (!r) return r.error();
    return body;
}

}  // namespace zelk::updater
