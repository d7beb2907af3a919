#pragma once
// The engine's one error type. Every fallible engine operation gives its result or a VpnError;
// only the C exports turn a VpnError into an integer result code (error_to_ffi_code).

#include <cstdint>
#include <string>

#include "common/base/result.h"

namespace zelk::engine {

// Numbered 0-52 in this order; the numbering is part of the type.
enum class ErrorKind : uint8_t {
    InvalidConfig,
    MissingConfigField,
    ConfigParseError,
    ConnectionFailed,
    ConnectionTimeout,
    ConnectionLost,
    DnsResolutionFailed,
    VlessProtocolError,
    RealityHandshakeFailed,
    TlsError,
    InvalidProtocolVersion,
    AuthenticationFailed,
    TunInterfaceError,
    TunCreateFailed,
    TunConfigFailed,
    PacketError,
    InvalidPacket,
    RoutingError,
    NoRouteAvailable,
    AndroidVpnServiceError,
    IosPacketTunnelError,
    WindowsWintunError,
    PlatformNotSupported,
    AlreadyRunning,
    NotRunning,
    NotInitialized,
    AlreadyInitialized,
    InvalidState,
    IoError,
    ReadError,
    WriteError,
    Timeout,
    NoDataAvailable,
    Socks5Error,
    EncryptionError,
    DecryptionError,
    InvalidKey,
    CryptoError,
    InvalidParameter,
    NullPointer,
    Utf8Error,
    JsonError,
    OutOfMemory,
    ResourceUnavailable,
    PermissionDenied,
    FileDescriptorError,
    RuntimeError,
    TaskSpawnError,
    ChannelError,
    LockPoisoned,
    Unknown,
    NotImplemented,
    Internal,
};

inline constexpr int kErrorKindCount = 53;

// The kind's name as written in code ("InvalidConfig").
const char* error_kind_name(ErrorKind kind);

class VpnError {
public:
    // For the kinds with a fixed message; a text given to one of them is dropped.
    explicit VpnError(ErrorKind kind) : kind_(kind) {}
    VpnError(ErrorKind kind, std::string text);

    ErrorKind kind() const { return kind_; }
    // The text supplied by the raiser; empty for the fixed kinds.
    const std::string& text() const { return text_; }

    // "Invalid configuration: " + text, or the fixed wording ("VPN is not running").
    std::string message() const;
    // The diagnostic form: the kind's name, followed for a kind with text by the text as a
    // double-quoted literal in parentheses: InvalidConfig("bad \"x\"").
    std::string debug_text() const;

private:
    ErrorKind kind_;
    std::string text_;
};

// The result code of the C interface for this error; the error is consumed.
int32_t error_to_ffi_code(VpnError&& error);

// A value or a VpnError.
template <class T>
using VpnResult = BasicResult<T, VpnError>;

}  // namespace zelk::engine
