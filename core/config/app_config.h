#pragma once
// The core's static configuration: defaults, overlaid by app.json from the default data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::config {

inline constexpr std::string_view kDefaultHTTPListen = "127.0.0.1:17333";

struct appConfig {
    std::string DataDir;
    std::string XrayPath;
    std::string Tun2SocksPath;
    std::string LocalSocksListen = "127.0.0.1";
    int64_t LocalSocksPort = 10808;
    std::string TunName = "ZelkVPN";
    std::string TunAddress = "172.19.0.1";
    std::string TunGateway = "172.19.0.1";
    std::vector<std::string> TunDNS = {"1.1.1.1", "8.8.8.8"};
    std::string HTTPListen = std::string(kDefaultHTTPListen);
};

// APPDATA\ZelkVPN, or the temporary folder's ZelkVPN when APPDATA is unset or empty.
std::filesystem::path defaultDataDir();
// The running executable's folder; "." when its path cannot be found.
std::filesystem::path defaultExeDir();
// exeDir\bin\name as an absolute path. Only the program's own folder is looked at: the core
// runs elevated, and the working folder and the data folder are writable by the user.
std::string defaultBinaryPath(const std::filesystem::path& exeDir, std::string_view name);

// app.json is read as a plain file of the default data folder (no link on the way), at most this
// many bytes.
inline constexpr uint64_t kAppJsonMaxBytes = 1024 * 1024;

// Defaults, overlaid by defaultData\app.json when it can be read and parsed; a member of the
// wrong type is skipped. An HTTPListen or LocalSocksListen that is not a loopback address, program
// paths other than exeDir\bin\xray.exe and exeDir\bin\tun2socks.exe, a DataDir that
// checkedDataDir refuses, a TunName that isValidTunName refuses and a TunAddress or TunGateway
// that is not an IPv4 address are ignored (the defaults stay), each with a log line.
appConfig loadConfig();
appConfig loadConfig(const std::filesystem::path& defaultData, const std::filesystem::path& exeDir,
                     const std::filesystem::path& machineFolder);

// A name the TUN adapter may be given: 1 to 64 characters, ASCII letters, digits, blanks, '-', '_'
// and '.', with no blank at either end. The name decides which adapter the elevated core
// configures and which stale one it removes, so nothing else is taken from a file.
bool isValidTunName(std::string_view name);

struct ListenAddress {
    std::string ip;  // an IP literal (IPv6 without brackets)
    uint16_t port = 0;
};
// "host:port" whose host is a loopback IP literal or "localhost" (taken as 127.0.0.1) and whose
// port is decimal (0 asks the system for a free port).
std::optional<ListenAddress> parseLoopbackListen(std::string_view text);

}  // namespace zelk::config
