#pragma once
// XrayBuilder: validates a profile and writes the proxy program's configuration (xray.json): a
// local SOCKS5 inbound for the TUN bridge, optionally a local DNS inbound, one VLESS outbound
// secured with REALITY, log files, DNS with a fake-DNS pool, and the routing between them.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "core/config/prepare_options.h"
#include "core/orchestrator/parts.h"
#include "core/profile/profile.h"

namespace zelk::engine::xray {

inline constexpr std::string_view kSocksInboundTag = "zelk-in";

// The builder's fixed fields; start-up sets them once. Empty or zero fields take the defaults
// noted beside them.
struct XrayOptions {
    std::string LocalSocksListen;  // "127.0.0.1"
    int64_t LocalSocksPort = 0;    // 10808
    std::string LogAccessPath;
    std::string LogErrorPath;
    std::string LogLevel;  // "warning"
    bool EnableFakeDNS = false;
    std::string FakeDNSPool;      // "198.18.0.0/15"
    int64_t FakeDNSPoolSize = 0;  // 65535 when 0 or negative
};

class XrayBuilder final : public orchestrator::Builder {
public:
    // dns: DNSServers, EnableLocalDNS, LocalDNSListen ("127.0.0.1") and LocalDNSPort (53).
    XrayBuilder(XrayOptions options, config::ProxyDnsOptions dns);

    // The configuration bytes, or the first validation failure. Reads the DNS fields once, so
    // a build sees either the old or the new set when they are replaced meanwhile.
    Result<std::string> Build(const profile::Profile& p) override;

    // Replaces the four DNS fields as one unit (a settings change).
    void SetDnsOptions(const config::ProxyDnsOptions& dns);
    config::ProxyDnsOptions dnsOptions() const;

private:
    const XrayOptions opt_;
    mutable std::mutex dnsMu_;
    config::ProxyDnsOptions dns_;
};

struct SocksEndpoint {
    std::string host;
    int64_t port = 0;
};
// The listen address and port of the SOCKS inbound of a configuration this builder wrote.
std::optional<SocksEndpoint> socksInbound(std::string_view config);

}  // namespace zelk::engine::xray
