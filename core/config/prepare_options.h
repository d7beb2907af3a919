#pragma once
// Options handed to the TUN platform's Prepare at each connect, and the proxy program's DNS
// options that a settings change replaces as one unit. Start-up builds one value of each;
// every holder (platform, orchestrator, API object, builder) keeps its own copy.

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::config {

// The only supported mode is "tun".
using Mode = std::string;

struct PrepareOptions {
    config::Mode Mode;
    std::string SocksListen;
    int64_t SocksPort = 0;
    std::string TunName;
    std::string TunAddress;
    std::string TunGateway;
    std::vector<std::string> TunDNS;
    std::string Tun2SocksPath;
    std::vector<std::string> BypassHosts;
    std::vector<std::string> BypassIPs;

    bool operator==(const PrepareOptions&) const = default;
};

// The proxy configuration builder's DNS fields.
struct ProxyDnsOptions {
    std::vector<std::string> DNSServers;
    bool EnableLocalDNS = false;
    std::string LocalDNSListen;
    int64_t LocalDNSPort = 0;

    bool operator==(const ProxyDnsOptions&) const = default;
};

}  // namespace zelk::config
