#pragma once
// The REALITY settings as the handshake uses them: checked before a connection is attempted,
// the public key and short id decoded, the fingerprint setting read.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/config/config.h"
#include "engine/src/error.h"
#include "engine/src/reality/bytes.h"

namespace zelk::engine::reality {

// The parsed fingerprint setting. It is stored but changes nothing on the wire: the ClientHello
// has one layout.
enum class Fingerprint : uint8_t { Chrome = 0, Firefox = 1, Safari = 2, Edge = 3, Random = 4 };

struct RealityClientConfig {
    Bytes short_id;  // 0 to 8 bytes
    std::string server_name;
    std::array<uint8_t, 32> public_key{};
};

// Longest server name accepted: a DNS name's limit, which also keeps the VLESS destination
// within its one-byte length.
inline constexpr size_t kMaxServerNameLength = 255;

VpnResult<void> verify_reality_config(const RealityConfig& config);
VpnResult<Fingerprint> parse_fingerprint(std::string_view text);
// Standard base64 with padding, then URL-safe base64 without, then hex; the first that decodes
// wins. The length is not checked here.
VpnResult<Bytes> decode_public_key(std::string_view text);
// Precondition: the configuration passed verify_reality_config.
VpnResult<RealityClientConfig> build_reality_client_config(const RealityConfig& config);

}  // namespace zelk::engine::reality
