// libFuzzer target: the share-link reader. A link it accepts is written again and read back
// to the same VLESS and REALITY settings.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/src/config/share_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk::engine;
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto config = parse_vless_url(text);
    if (!config) return 0;
    // An address holding "#", "?" or "@" cannot be carried unencoded; everything else can.
    if (config->vless.address.find_first_of("#?@") != std::string::npos) return 0;
    const std::string link = to_vless_url(*config, std::string("name #1"));
    auto back = parse_vless_url(link);
    if (!back) std::abort();
    const VlessConfig& a = config->vless;
    const VlessConfig& b = back->vless;
    if (a.address != b.address || a.port != b.port || a.uuid != b.uuid || a.flow != b.flow) std::abort();
    if (config->reality.has_value() != back->reality.has_value()) std::abort();
    if (config->reality) {
        const RealityConfig& r = *config->reality;
        const RealityConfig& s = *back->reality;
        if (r.public_key != s.public_key || r.short_id != s.short_id || r.server_name != s.server_name ||
            r.fingerprint != s.fingerprint || r.spider_x != s.spider_x) {
            std::abort();
        }
    }
    return 0;
}
