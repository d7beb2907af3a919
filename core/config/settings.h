#pragma once
// The user's settings (settings.json in the data folder) and the DNS options derived from them.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"
#include "core/config/app_config.h"
#include "core/config/prepare_options.h"

namespace zelk::config {

inline constexpr size_t kMaxTunDNS = 4;

struct appSettings {
    bool KillSwitchEnabled = true;
    bool DNSProtectionEnabled = true;
    // Absent (written as null) until the user sets a list; present and empty is a choice too.
    std::optional<std::vector<std::string>> TunDNS;

    bool operator==(const appSettings&) const = default;
};

json::Json toJson(const appSettings& s);
// Defaults overlaid by the file; unreadable or invalid files leave the defaults, a member of
// the wrong type is skipped. "tunDns" passes validateDNS and is kept in canonical form; a list
// that fails it is logged and left absent.
appSettings loadSettings(const std::filesystem::path& path);
// Two-space indent, no trailing newline, mode 0600, replaced by rename. The folder must exist.
Status saveSettings(const std::filesystem::path& path, const appSettings& s);

// At most four entries, each an IPv4 address once trimmed (dotted, or the IPv4-mapped IPv6
// form). Returns the entries in canonical dotted form, since they end up on command lines.
Result<std::vector<std::string>> validateDNS(const std::vector<std::string>& servers);

// A list read from a file a user may have edited, through validateDNS: the canonical list, or
// nothing after one log line "<source> ignored: <reason>".
std::optional<std::vector<std::string>> checkedDNSFromFile(const std::vector<std::string>& servers,
                                                           const std::string& source);

// The settings' list when it has entries, else the configuration's.
std::vector<std::string> baseTunDNS(const appSettings& s, const std::vector<std::string>& defaults);
// What the TUN adapter gets: the local DNS inbound under DNS protection, else base.
std::vector<std::string> effectiveTunDNS(const appSettings& s, const std::vector<std::string>& base);
// The proxy program's DNS servers: two DNS-over-HTTPS resolvers under DNS protection, else the
// TUN list.
std::vector<std::string> dnsServersForSettings(const appSettings& s, const std::vector<std::string>& tunDNS);

// Start-up's platform options: mode "tun", the configuration's SOCKS, TUN and bridge values and
// the effective TUN DNS list; no bypass hosts.
PrepareOptions platformOptions(const appConfig& cfg, const appSettings& s);
// The builder's DNS fields for these settings.
ProxyDnsOptions proxyDnsOptions(const appSettings& s, const std::vector<std::string>& base);

}  // namespace zelk::config
