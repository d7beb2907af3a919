// libFuzzer target: the configuration reader. Whatever it accepts, the writer writes and the
// reader reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/src/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = vpn_config_from_json(text);
    if (!config) return 0;
    (void)config->validate();
    auto written = vpn_config_to_json(*config);
    if (!written) return 0;  // a string that is not UTF-8 cannot be written
    auto again = vpn_config_from_json(*written);
    if (!again) std::abort();
    auto rewritten = vpn_config_to_json(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
