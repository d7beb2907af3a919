#include "engine/src/config/share_link.h"

#include <map>
#include <vector>

#include "engine/src/support/utf8.h"

namespace zelk::engine {
namespace {

constexpr std::string_view kScheme = "vless://";

VpnError parse_error(std::string text) { return VpnError(ErrorKind::ConfigParseError, std::move(text)); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hex digits become that byte; a "%" without them stays; "+" stays "+".
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Decodes and checks that the bytes are UTF-8; what names the part in the failure text.
VpnResult<std::string> decode_part(std::string_view s, const char* what) {
    std::string decoded = percent_decode(s);
    if (auto fault = utf8_error(decoded)) return parse_error(std::string("Invalid ") + what + " encoding: " + *fault);
    return decoded;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// An optional "+" and one or more decimal digits, at most 65535.
std::optional<uint16_t> parse_port(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

VpnResult<VpnConfig> parse_vless_url(std::string_view url) {
    if (url.substr(0, kScheme.size()) != kScheme) return parse_error("URL must start with vless://");
    std::string_view rest = url.substr(kScheme.size());

    if (const size_t hash = rest.rfind('#'); hash != std::string_view::npos) {
        auto name = decode_part(rest.substr(hash + 1), "name");
        if (!name) return std::move(name).error();
        rest = rest.substr(0, hash);  // the name is not part of the configuration
    }

    std::string_view main = rest;
    std::string_view query;
    if (const size_t q = rest.find('?'); q != std::string_view::npos) {
        main = rest.substr(0, q);
        query = rest.substr(q + 1);
    }

    const size_t at = main.find('@');
    if (at == std::string_view::npos) return parse_error("Missing '@' in URL");
    const std::string_view uuid_text = main.substr(0, at);
    const std::string_view host_port = main.substr(at + 1);
    const size_t colon = host_port.rfind(':');
    if (colon == std::string_view::npos) return parse_error("Missing ':' for port");
    const std::string_view address = host_port.substr(0, colon);
    const std::string_view port_text = host_port.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) return parse_error("Invalid port: " + std::string(port_text));

    auto uuid = parse_uuid(uuid_text);
    if (!uuid) return std::move(uuid).error();

    std::map<std::string, std::string> params;
    if (!query.empty()) {
        size_t start = 0;
        while (start <= query.size()) {
            size_t amp = query.find('&', start);
            if (amp == std::string_view::npos) amp = query.size();
            const std::string_view piece = query.substr(start, amp - start);
            start = amp + 1;
            const size_t eq = piece.find('=');
            if (eq == std::string_view::npos) continue;
            auto key = decode_part(piece.substr(0, eq), "key");
            if (!key) return std::move(key).error();
            auto value = decode_part(piece.substr(eq + 1), "value");
            if (!value) return std::move(value).error();
            params[*key] = *value;
        }
    }
    auto param = [&params](const char* key) -> std::optional<std::string> {
        auto it = params.find(key);
        if (it == params.end()) return std::nullopt;
        return it->second;
    };

    VpnConfig config;
    config.vless.address = std::string(address);
    config.vless.port = *port;
    config.vless.uuid = *uuid;
    config.vless.flow = param("flow");
    config.vless.encryption = default_encryption();
    if (param("security") == "reality") {
        RealityConfig reality;
        auto pbk = param("pbk");
        if (!pbk) return parse_error("Missing 'pbk' parameter for REALITY");
        auto sni = param("sni");
        if (!sni) return parse_error("Missing 'sni' parameter for REALITY");
        reality.public_key = *pbk;
        reality.server_name = *sni;
        reality.short_id = param("sid").value_or("");
        reality.fingerprint = param("fp").value_or("chrome");
        reality.spider_x = param("spx");
        config.reality = std::move(reality);
    }
    config.tun = TunConfig::default_settings();
    config.log_level = 2;

    if (auto valid = config.validate(); !valid) return std::move(valid).error();
    return config;
}

std::string to_vless_url(const VpnConfig& config, const std::optional<std::string>& name) {
    std::string url(kScheme);
    url += uuid_to_string(config.vless.uuid);
    url += '@';
    url += config.vless.address;
    url += ':';
    url += std::to_string(config.vless.port);

    std::vector<std::string> params = {"type=tcp"};
    if (config.vless.flow) params.push_back("flow=" + percent_encode(*config.vless.flow));
    if (const auto& r = config.reality) {
        params.push_back("security=reality");
        params.push_back("pbk=" + percent_encode(r->public_key));
        if (!r->short_id.empty()) params.push_back("sid=" + percent_encode(r->short_id));
        params.push_back("sni=" + percent_encode(r->server_name));
        params.push_back("fp=" + percent_encode(r->fingerprint));
        if (r->spider_x) params.push_back("spx=" + percent_encode(*r->spider_x));
    } else {
        params.push_back("security=none");
    }
    url += '?';
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) url += '&';
        url += params[i];
    }
    if (name) url += "#" + percent_encode(*name);
    return url;
}

}  // namespace zelk::engine
