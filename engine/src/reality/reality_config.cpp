#include "engine/src/reality/reality_config.h"

#include <algorithm>
#include <cctype>

#include "common/encoding/encoding.h"

namespace zelk::engine::reality {
namespace {

VpnError invalid(std::string text) { return VpnError(ErrorKind::InvalidConfig, std::move(text)); }

// What is wrong with a hex text, in the words of the short id message; empty when it decodes.
std::string hex_fault(std::string_view text) {
    if (text.size() % 2 != 0) return "Odd number of digits";
    for (size_t i = 0; i < text.size(); ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return "Invalid character '" + std::string(1, text[i]) + "' at position " + std::to_string(i);
        }
    }
    return {};
}

VpnResult<Bytes> decode_short_id(std::string_view text) {
    if (text.empty()) return Bytes{};
    if (std::string fault = hex_fault(text); !fault.empty()) return invalid("Invalid REALITY short ID hex: " + fault);
    return *encoding::hexDecode(text);
}

}  // namespace

VpnResult<Bytes> decode_public_key(std::string_view text) {
    if (auto v = encoding::base64Decode(text, encoding::Base64::Std)) return std::move(*v);
    if (auto v = encoding::base64Decode(text, encoding::Base64::RawUrl)) return std::move(*v);
    if (auto v = encoding::hexDecode(text)) return std::move(*v);
    return invalid("REALITY public key must be valid base64 or hex");
}

VpnResult<Fingerprint> parse_fingerprint(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
    if (lower == "chrome" || lower == "chromium") return Fingerprint::Chrome;
    if (lower == "firefox" || lower == "ff") return Fingerprint::Firefox;
    if (lower == "safari") return Fingerprint::Safari;
    if (lower == "edge") return Fingerprint::Edge;
    if (lower == "random") return Fingerprint::Random;
    return invalid("Unknown browser fingerprint: " + std::string(text) +
                   ". Supported: chrome, firefox, safari, edge, random");
}

VpnResult<void> verify_reality_config(const RealityConfig& config) {
    if (config.public_key.empty()) return invalid("REALITY public key cannot be empty");
    auto key = decode_public_key(config.public_key);
    if (!key) return std::move(key).error();
    if (key->size() != 32) return invalid("REALITY public key must be 32 bytes, got " + std::to_string(key->size()));
    if (config.server_name.empty()) return invalid("REALITY server name (SNI) cannot be empty");
    if (config.server_name.size() > kMaxServerNameLength) {
        return invalid("REALITY server name (SNI) must be at most " + std::to_string(kMaxServerNameLength) + " bytes, got " +
                       std::to_string(config.server_name.size()));
    }
    auto short_id = decode_short_id(config.short_id);
    if (!short_id) return std::move(short_id).error();
    if (short_id->size() > 8) {
        return invalid("REALITY short ID must be <= 8 bytes, got " + std::to_string(short_id->size()));
    }
    auto fingerprint = parse_fingerprint(config.fingerprint);
    if (!fingerprint) return std::move(fingerprint).error();
    return {};
}

VpnResult<RealityClientConfig> build_reality_client_config(const RealityConfig& config) {
    auto key = decode_public_key(config.public_key);
    if (!key) return std::move(key).error();
    if (key->size() != 32) return invalid("REALITY public key must be 32 bytes, got " + std::to_string(key->size()));
    auto short_id = decode_short_id(config.short_id);
    if (!short_id) return std::move(short_id).error();
    RealityClientConfig out;
    std::copy(key->begin(), key->end(), out.public_key.begin());
    out.short_id = std::move(*short_id);
    out.server_name = config.server_name;
    return out;
}

}  // namespace zelk::engine::reality
