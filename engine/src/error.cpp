#include "engine/src/error.h"

#include "common/base/strings.h"

namespace zelk::engine {
namespace {

struct KindInfo {
    const char* name;
    // The message prefix for kinds with text, the whole message for the fixed ones.
    const char* wording;
    bool has_text;
    int32_t code;
};

// One row per kind, in the order of ErrorKind.
constexpr KindInfo kKinds[kErrorKindCount] = {
    {"InvalidConfig", "Invalid configuration: ", true, 1},
    {"MissingConfigField", "Missing configuration field: ", true, 99},
    {"ConfigParseError", "Failed to parse configuration: ", true, 99},
    {"ConnectionFailed", "Connection failed: ", true, 5},
    {"ConnectionTimeout", "Connection timeout", false, 99},
    {"ConnectionLost", "Connection lost: ", true, 99},
    {"DnsResolutionFailed", "DNS resolution failed for: ", true, 99},
    {"VlessProtocolError", "VLESS protocol error: ", true, 99},
    {"RealityHandshakeFailed", "REALITY handshake failed: ", true, 99},
    {"TlsError", "TLS error: ", true, 99},
    {"InvalidProtocolVersion", "Invalid protocol version: ", true, 99},
    {"AuthenticationFailed", "Authentication failed: ", true, 99},
    {"TunInterfaceError", "TUN interface error: ", true, 5},
    {"TunCreateFailed", "Failed to create TUN device: ", true, 5},
    {"TunConfigFailed", "Failed to configure TUN device: ", true, 99},
    {"PacketError", "Packet error: ", true, 99},
    {"InvalidPacket", "Invalid packet: ", true, 99},
    {"RoutingError", "Routing error: ", true, 99},
    {"NoRouteAvailable", "No route available", false, 99},
    {"AndroidVpnServiceError", "Android VpnService error: ", true, 99},
    {"IosPacketTunnelError", "iOS PacketTunnel error: ", true, 99},
    {"WindowsWintunError", "Windows Wintun error: ", true, 5},
    {"PlatformNotSupported", "Platform not supported: ", true, 99},
    {"AlreadyRunning", "VPN is already running", false, 2},
    {"NotRunning", "VPN is not running", false, 3},
    {"NotInitialized", "VPN engine not initialized", false, 4},
    {"AlreadyInitialized", "VPN engine already initialized", false, 99},
    {"InvalidState", "Invalid state: ", true, 99},
    {"IoError", "I/O error: ", true, 99},
    {"ReadError", "Read error: ", true, 99},
    {"WriteError", "Write error: ", true, 99},
    {"Timeout", "Timeout: ", true, 99},
    {"NoDataAvailable", "No data available", false, 99},
    {"Socks5Error", "SOCKS5 error: ", true, 99},
    {"EncryptionError", "Encryption error: ", true, 99},
    {"DecryptionError", "Decryption error: ", true, 99},
    {"InvalidKey", "Invalid key: ", true, 99},
    {"CryptoError", "Cryptographic error: ", true, 99},
    {"InvalidParameter", "Invalid parameter: ", true, 6},
    {"NullPointer", "Null pointer: ", true, 99},
    {"Utf8Error", "UTF-8 error: ", true, 99},
    {"JsonError", "JSON error: ", true, 99},
    {"OutOfMemory", "Out of memory", false, 99},
    {"ResourceUnavailable", "Resource unavailable: ", true, 99},
    {"PermissionDenied", "Permission denied: ", true, 5},
    {"FileDescriptorError", "File descriptor error: ", true, 99},
    {"RuntimeError", "Runtime error: ", true, 99},
    {"TaskSpawnError", "Task spawn error: ", true, 99},
    {"ChannelError", "Channel error: ", true, 99},
    {"LockPoisoned", "Lock poisoned: ", true, 99},
    {"Unknown", "Unknown error: ", true, 99},
    {"NotImplemented", "Not implemented: ", true, 99},
    {"Internal", "Internal error: ", true, 99},
};

const KindInfo& info(ErrorKind kind) { return kKinds[static_cast<size_t>(kind)]; }

}  // namespace

const char* error_kind_name(ErrorKind kind) { return info(kind).name; }

VpnError::VpnError(ErrorKind kind, std::string text) : kind_(kind) {
    if (info(kind).has_text) text_ = std::move(text);
}

std::string VpnError::message() const {
    const KindInfo& k = info(kind_);
    return k.has_text ? k.wording + text_ : std::string(k.wording);
}

std::string VpnError::debug_text() const {
    const KindInfo& k = info(kind_);
    if (!k.has_text) return k.name;
    return std::string(k.name) + "(" + quote(text_) + ")";
}

int32_t error_to_ffi_code(VpnError&& error) {
    const VpnError consumed = std::move(error);
    return info(consumed.kind()).code;
}

}  // namespace zelk::engine
