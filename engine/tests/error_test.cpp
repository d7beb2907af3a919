#include "engine/src/error.h"

#include <gtest/gtest.h>

namespace zelk::engine {
namespace {

struct KindCase {
    ErrorKind kind;
    const char* message;  // with the text "t" for the kinds that carry one
    int32_t code;
};

// Every kind: its message built with the text "t", and its result code.
const KindCase kKindCases[] = {
    {ErrorKind::InvalidConfig, "Invalid configuration: t", 1},
    {ErrorKind::MissingConfigField, "Missing configuration field: t", 99},
    {ErrorKind::ConfigParseError, "Failed to parse configuration: t", 99},
    {ErrorKind::ConnectionFailed, "Connection failed: t", 5},
    {ErrorKind::ConnectionTimeout, "Connection timeout", 99},
    {ErrorKind::ConnectionLost, "Connection lost: t", 99},
    {ErrorKind::DnsResolutionFailed, "DNS resolution failed for: t", 99},
    {ErrorKind::VlessProtocolError, "VLESS protocol error: t", 99},
    {ErrorKind::RealityHandshakeFailed, "REALITY handshake failed: t", 99},
    {ErrorKind::TlsError, "TLS error: t", 99},
    {ErrorKind::InvalidProtocolVersion, "Invalid protocol version: t", 99},
    {ErrorKind::AuthenticationFailed, "Authentication failed: t", 99},
    {ErrorKind::TunInterfaceError, "TUN interface error: t", 5},
    {ErrorKind::TunCreateFailed, "Failed to create TUN device: t", 5},
    {ErrorKind::TunConfigFailed, "Failed to configure TUN device: t", 99},
    {ErrorKind::PacketError, "Packet error: t", 99},
    {ErrorKind::InvalidPacket, "Invalid packet: t", 99},
    {ErrorKind::RoutingError, "Routing error: t", 99},
    {ErrorKind::NoRouteAvailable, "No route available", 99},
    {ErrorKind::AndroidVpnServiceError, "Android VpnService error: t", 99},
    {ErrorKind::IosPacketTunnelError, "iOS PacketTunnel error: t", 99},
    {ErrorKind::WindowsWintunError, "Windows Wintun error: t", 5},
    {ErrorKind::PlatformNotSupported, "Platform not supported: t", 99},
    {ErrorKind::AlreadyRunning, "VPN is already running", 2},
    {ErrorKind::NotRunning, "VPN is not running", 3},
    {ErrorKind::NotInitialized, "VPN engine not initialized", 4},
    {ErrorKind::AlreadyInitialized, "VPN engine already initialized", 99},
    {ErrorKind::InvalidState, "Invalid state: t", 99},
    {ErrorKind::IoError, "I/O error: t", 99},
    {ErrorKind::ReadError, "Read error: t", 99},
    {ErrorKind::WriteError, "Write error: t", 99},
    {ErrorKind::Timeout, "Timeout: t", 99},
    {ErrorKind::NoDataAvailable, "No data available", 99},
    {ErrorKind::Socks5Error, "SOCKS5 error: t", 99},
    {ErrorKind::EncryptionError, "Encryption error: t", 99},
    {ErrorKind::DecryptionError, "Decryption error: t", 99},
    {ErrorKind::InvalidKey, "Invalid key: t", 99},
    {ErrorKind::CryptoError, "Cryptographic error: t", 99},
    {ErrorKind::InvalidParameter, "Invalid parameter: t", 6},
    {ErrorKind::NullPointer, "Null pointer: t", 99},
    {ErrorKind::Utf8Error, "UTF-8 error: t", 99},
    {ErrorKind::JsonError, "JSON error: t", 99},
    {ErrorKind::OutOfMemory, "Out of memory", 99},
    {ErrorKind::ResourceUnavailable, "Resource unavailable: t", 99},
    {ErrorKind::PermissionDenied, "Permission denied: t", 5},
    {ErrorKind::FileDescriptorError, "File descriptor error: t", 99},
    {ErrorKind::RuntimeError, "Runtime error: t", 99},
    {ErrorKind::TaskSpawnError, "Task spawn error: t", 99},
    {ErrorKind::ChannelError, "Channel error: t", 99},
    {ErrorKind::LockPoisoned, "Lock poisoned: t", 99},
    {ErrorKind::Unknown, "Unknown error: t", 99},
    {ErrorKind::NotImplemented, "Not implemented: t", 99},
    {ErrorKind::Internal, "Internal error: t", 99},
};

TEST(VpnErrorTest, EveryKindHasItsMessageAndCode) {
    ASSERT_EQ(std::size(kKindCases), static_cast<size_t>(kErrorKindCount));
    for (size_t i = 0; i < std::size(kKindCases); ++i) {
        const KindCase& c = kKindCases[i];
        SCOPED_TRACE(error_kind_name(c.kind));
        EXPECT_EQ(static_cast<size_t>(c.kind), i);  // the numbering is the table's order
        VpnError e(c.kind, "t");
        EXPECT_EQ(e.message(), c.message);
        EXPECT_EQ(error_to_ffi_code(std::move(e)), c.code);
    }
}

TEST(VpnErrorTest, TextIsAppendedUnchanged) {
    EXPECT_EQ(VpnError(ErrorKind::InvalidConfig, "").message(), "Invalid configuration: ");
    EXPECT_EQ(VpnError(ErrorKind::IoError, "a\nb \xC3\xA9").message(), "I/O error: a\nb \xC3\xA9");
    // The fixed kinds drop a text handed to them.
    EXPECT_EQ(VpnError(ErrorKind::NotRunning, "ignored").message(), "VPN is not running");
}

TEST(VpnErrorTest, DebugTextNamesTheKindAndQuotesTheText) {
    EXPECT_EQ(VpnError(ErrorKind::NotInitialized).debug_text(), "NotInitialized");
    EXPECT_EQ(VpnError(ErrorKind::InvalidConfig, "say \"hi\"\\\n").debug_text(), "InvalidConfig(\"say \\\"hi\\\"\\\\\\n\")");
}

TEST(VpnResultTest, CarriesValueOrError) {
    VpnResult<int> good = 5;
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    VpnResult<int> bad = VpnError(ErrorKind::NotRunning);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::NotRunning);
    VpnResult<void> none;
    EXPECT_TRUE(none.ok());
}

}  // namespace
}  // namespace zelk::engine
