// Share links in and out. Neither export needs the task runtime or the engine; every failure is
// a NULL result and nothing is printed or kept.

#include "engine/src/config/share_link.h"
#include "engine/src/ffi/c_text.h"
#include "engine/src/ffi/zelk_engine.h"
#include "engine/src/lib/crash.h"

using namespace zelk::engine;

extern "C" {

char* zelk_parse_vless_url(const char* url) {
    return guard_export([url]() -> char* {
        auto text = c_str_to_string(url);
        if (!text) return nullptr;
        auto config = parse_vless_url(*text);
        if (!config) return nullptr;
        auto json = vpn_config_to_json(*config);
        if (!json) return nullptr;
        return new_c_string(*json);
    });
}

char* zelk_config_to_vless_url(const char* config_json, const char* name) {
    return guard_export([config_json, name]() -> char* {
        auto text = c_str_to_string(config_json);
        if (!text) return nullptr;
        std::optional<std::string> link_name;
        if (name != nullptr) {
            auto decoded = c_str_to_string(name);
            if (decoded) link_name = std::move(*decoded);  // a name that is not UTF-8 counts as none
        }
        auto config = vpn_config_from_json(*text);
        if (!config) return nullptr;
        return new_c_string(to_vless_url(*config, link_name));  // NULL when the link holds a NUL
    });
}

}  // extern "C"
