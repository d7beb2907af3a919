// Tables for the pure pieces behind the screens: the statistics texts, the connect error
// messages, the network watchdog's signature and the changelog data.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/components/stats_format.h"
#include "app/data/changelog.h"
#include "app/main/network_signature.h"
#include "app/screens/home/connection_errors.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

TEST(StatsTexts, BytesRatesAndDurations) {
    const struct {
        int64_t n;
        const char* bytes;
        const char* rate;
    } bytes[] = {
        {0, "0 B", "0 B/s"},
        {-5, "-5 B", "0 B/s"},
        {500, "500 B", "500 B/s"},
        {1023, "1023 B", "1023 B/s"},
        {1024, "1.0 KB", "1.0 KB/s"},
        {1536, "1.5 KB", "1.5 KB/s"},
        {1048575, "1024.0 KB", "1024.0 KB/s"},
        {1048576, "1.0 MB", "1.0 MB/s"},
        {1073741823, "1024.0 MB", "1024.0 MB/s"},
        {1073741824, "1.00 GB", "1.00 GB/s"},
        {int64_t(5) << 30, "5.00 GB", "5.00 GB/s"},
        {int64_t(1) << 42, "4096.00 GB", "4096.00 GB/s"},  // no larger unit
    };
    for (const auto& c : bytes) {
        EXPECT_EQ(ui::formatBytes(c.n), c.bytes) << c.n;
        EXPECT_EQ(ui::formatRate(c.n), c.rate) << c.n;
    }

    const struct {
        std::chrono::microseconds d;
        const char* text;
    } durations[] = {
        {0s, "00:00"},       {59s, "00:59"},       {59s + 999999us, "00:59"},  // truncated, never rounded up
        {61s, "01:01"},      {3599s, "59:59"},     {3600s, "01:00:00"},
        {3661s, "01:01:01"}, {86399s, "23:59:59"}, {360000s, "100:00:00"},
    };
    for (const auto& c : durations) EXPECT_EQ(ui::formatDuration(c.d), c.text) << c.d.count();
}

TEST(ConnectionErrors, FirstMatchingRowGivesTheMessage) {
    const struct {
        const char* error;
        const char* message;
    } cases[] = {
        {"Invalid configuration: missing id", "Configuration Error: Please check your VLESS and REALITY settings."},
        {"bad uuid", "Authentication Error: Invalid or incorrect UUID. Please verify your credentials."},
        {"bad UUID", "Authentication Error: Invalid or incorrect UUID. Please verify your credentials."},
        {"public key differs", "REALITY Error: Public key mismatch. Please verify your REALITY configuration."},
        {"publicKey differs", "REALITY Error: Public key mismatch. Please verify your REALITY configuration."},
        {"dial: Connection refused", "Connection Error: Server refused connection. Check server address and port."},
        {"host unreachable", "Network Error: Server is unreachable. Check your internet connection and server address."},
        {"read timeout", "Network Error: Server is unreachable. Check your internet connection and server address."},
        {"TLS alert", "TLS Handshake Error: Failed to establish secure connection. Check REALITY settings."},
        {"handshake failed", "TLS Handshake Error: Failed to establish secure connection. Check REALITY settings."},
        {"REALITY verify failed", "REALITY Handshake Error: Authentication failed. Verify public key and server name."},
        {"JSON error", "Configuration Error: Invalid JSON format. Please reconfigure your settings."},
        {"cannot parse", "Configuration Error: Invalid JSON format. Please reconfigure your settings."},
        {"Already running", "VPN is already connected. Disconnect first before connecting again."},
        {"Not initialized", "VPN Engine Error: Failed to initialize. Try restarting the application."},
        // Row order decides between two matches.
        {"uuid: Connection refused", "Authentication Error: Invalid or incorrect UUID. Please verify your credentials."},
        {"TLS timeout", "Network Error: Server is unreachable. Check your internet connection and server address."},
        {"REALITY handshake", "TLS Handshake Error: Failed to establish secure connection. Check REALITY settings."},
        // Matching is case-sensitive; anything else is passed through.
        {"Uuid", "Connection Error: Uuid"},
        {"tls alert", "Connection Error: tls alert"},
        {"Failed to start VPN", "Connection Error: Failed to start VPN"},
        {"", "Connection Error: "},
    };
    for (const auto& c : cases) EXPECT_EQ(parseErrorMessage(QString::fromUtf8(c.error)), c.message) << c.error;
}

// The core's reasons as process launches word them: Windows's CreateProcessW errors through
// MinGW's runtime and FormatMessage, and posix_spawn's on this machine.
TEST(ConnectionErrors, TheCoresReasonNamesAProgramMissingFromTheBinFolder) {
    const struct {
        const char* coreError;
        const char* cause;
    } cases[] = {
        {R"(start xray: exec C:\Program Files\ZelkVPN\bin\xray.exe: File not found)",
         "xray.exe is missing from the bin folder; see README.txt"},
        {R"(start tun2socks: exec C:\ZelkVPN\bin\tun2socks.exe: The system cannot find the file specified.)",
         "tun2socks.exe is missing from the bin folder; see README.txt"},
        {R"(start xray: exec C:\ZelkVPN\bin\xray.exe: The system cannot find the path specified.)",
         "xray.exe is missing from the bin folder; see README.txt"},
        {"start xray: exec /opt/zelkvpn/bin/xray.exe: No such file or directory",
         "xray.exe is missing from the bin folder; see README.txt"},
        // Any other reason is the core's own words.
        {R"(start xray: exec C:\ZelkVPN\bin\xray.exe: Access is denied.)",
         R"(start xray: exec C:\ZelkVPN\bin\xray.exe: Access is denied.)"},
        {"start xray: xray.exe exited: exit status 23", "start xray: xray.exe exited: exit status 23"},
        {"profile not found", "profile not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(connectFailureCause(QString::fromUtf8(c.coreError)), c.cause) << c.coreError;
}

TEST(NetworkSignature, SortedOwnAddressesWithoutVpnAdapters) {
    using List = QList<NetworkInterfaceInfo>;
    const struct {
        const char* name;
        List interfaces;
        std::optional<QString> signature;
    } cases[] = {
        {"no interfaces", {}, std::nullopt},
        {"only blank addresses", {{"Ethernet", {" ", ""}}}, std::nullopt},
        {"sorted and trimmed across interfaces",
         {{"Wi-Fi", {" 192.168.1.20 ", "fd00::5"}}, {"Ethernet", {"10.0.0.7"}}},
         QString("10.0.0.7|192.168.1.20|fd00::5")},
        {"the tunnel adapter in any case is skipped",
         {{"Ethernet", {"10.0.0.7"}}, {"ZelkVPN", {"10.255.0.2"}}, {"zelkvpn 2", {"10.255.0.3"}}},
         QString("10.0.0.7")},
        {"another VPN's adapter is skipped",
         {{"Ethernet", {"10.0.0.7"}}, {"Outline-TAP", {"10.111.0.2"}}},
         QString("10.0.0.7")},
        {"only VPN adapters", {{"ZELKVPN", {"10.255.0.2"}}, {"outline", {"10.111.0.2"}}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(networkSignature(c.interfaces), c.signature) << c.name;

    // A new address on the tunnel adapter leaves the signature as it was; one elsewhere changes it.
    const List before{{"Ethernet", {"10.0.0.7"}}};
    EXPECT_EQ(networkSignature(before), networkSignature({{"Ethernet", {"10.0.0.7"}}, {"ZelkVPN", {"10.1.1.1"}}}));
    EXPECT_NE(networkSignature(before), networkSignature({{"Ethernet", {"10.0.0.7", "10.0.0.8"}}}));
}

TEST(Changelog, ThirtyOneReleasesNewestFirst) {
    const auto& entries = changelogEntries();
    ASSERT_EQ(entries.size(), 31);
    EXPECT_EQ(entries.first().version, "1.4.12");
    EXPECT_EQ(entries.last().version, "1.1.7");
    EXPECT_EQ(latestChangelogVersion(), entries.first().version);
    const QRegularExpression version("^\\d+\\.\\d+\\.\\d+$");
    const QRegularExpression date("^\\d{4}-\\d{2}-\\d{2}$");
    for (int i = 0; i < entries.size(); ++i) {
        const ChangelogEntry& e = entries[i];
        EXPECT_TRUE(version.match(e.version).hasMatch()) << e.version.toStdString();
        EXPECT_TRUE(date.match(e.date).hasMatch()) << e.version.toStdString();
        EXPECT_GE(e.lines.size(), 1) << e.version.toStdString();
        EXPECT_LE(e.lines.size(), 7) << e.version.toStdString();
        if (i > 0) {
            EXPECT_LE(e.date, entries[i - 1].date) << e.version.toStdString();
        }
    }
}

}  // namespace
}  // namespace zelk::app
