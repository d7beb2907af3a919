#include "download.h"

#include "common/update/url_rule.h"
#include "events.h"
#include "http_client.h"
#include "processes.h"

namespace zelk::updater {

Result<update::Manifest> fetchManifest(std::string_view url, const UpdateSource& source) {
    if (auto st = update::ensureAllowedURL(url, source.host); !st) return st.error();
    HttpClient client = HttpClient::newHTTPClient();
    auto body = client.fetchBytes(url);
    if (!body) return body.error();
    auto sigUrl = update::signatureURL(url);
    if (!sigUrl) return Error::wrap("fetch manifest signature", sigUrl.error());
    auto sig = client.fetchBytes(*sigUrl);
    if (!sig) return Error::wrap("fetch manifest signature", sig.error());
    return update::readSignedManifest(*body, *sig, source.publicKey);
}

Status downloadFile(std::string_view url, const UpdateSource& source, PackageFile& dest, updaterUI* window) {
    if (auto st = update::ensureAllowedURL(url, source.host); !st) return st.error();
    HttpClient client = HttpClient::newHTTPClient();

    int64_t downloaded = 0;
    int64_t total = -1;
    int64_t lastBytes = 0;
    auto lastTick = Clock::now();
    auto report = [&] {
        const auto now = Clock::now();
        const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastTick).count();
        const int64_t speed = elapsed > 0 ? (downloaded - lastBytes) * 1'000'000'000 / elapsed : 0;
        window->SetDownloadProgress(downloaded, total, speed);
        emitProgress(downloaded, total, speed);
        lastTick = now;
        lastBytes = downloaded;
    };
    const HttpClient::Sink sink = [&](std::string_view block, int64_t announced) -> Status {
        total = announced;
        if (auto st = dest.write(block); !st) return st;
        downloaded += static_cast<int64_t>(block.size());
        if (window && Clock::now() - lastTick >= kProgressInterval) report();
        return {};
    };
    auto result = client.stream(url, sink);
    if (!result) return result.error();
    total = *result;
    if (auto st = dest.flush(); !st) return st;
    // The read that reached the end of the body.
    if (window) {
        report();
        window->SetDownloadProgress(downloaded, total, 0);
    }
    emitProgress(downloaded, total, 0);
    return {};
}

}  // namespace zelk::updater
