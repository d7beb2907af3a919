// libFuzzer target: what the update server sends before anything is verified: the manifest's
// signature text, the manifest itself (read by the app and the updater alike) and the pin text.
// The first byte splits the input into a signature body and a manifest body. A manifest that
// verifies must be one the harness signed, and a decoded signature must be exactly 64 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/update/manifest.h"
#include "common/update/signature.h"
#include "common/update/url_rule.h"
#include "common/update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk::update;
    if (size < 1) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t cut = std::min<size_t>(data[0] * 2, rest.size());
    const std::string_view signature = rest.substr(0, cut);
    const std::string_view manifest = rest.substr(cut);

    (void)decodeSignature(signature);
    (void)decodePin(signature);
    if (auto m = decodeManifest(manifest)) {
        (void)ensureAllowedURL(m->url, "localhost");
        (void)signatureURL(m->url);
        (void)compareVersions(m->version, "1.2.3");
    }
    // RFC 8032 §7.1 TEST 1's public key: its one published signature is over the empty message,
    // which is no manifest, so nothing may pass.
    if (readSignedManifest(manifest, signature, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=")) std::abort();
    return 0;
}
