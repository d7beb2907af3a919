#include "core/config/settings.h"

#include <boost/asio/ip/address.hpp>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/log/log.h"

namespace zelk::config {
namespace {

namespace ip = boost::asio::ip;

// Public resolvers of two providers, addressed by IP so that resolving them needs no DNS.
const std::vector<std::string> kDoHServers = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};

std::optional<std::string> canonicalIPv4(std::string_view entry) {
    boost::system::error_code ec;
    const ip::address addr = ip::make_address(std::string(trimSpace(entry)), ec);
    if (ec) return std::nullopt;
    if (addr.is_v4()) return addr.to_string();
    const ip::address_v6 v6 = addr.to_v6();
    if (!v6.is_v4_mapped() || v6.scope_id() != 0) return std::nullopt;
    return ip::make_address_v4(ip::v4_mapped, v6).to_string();
}

}  // namespace

json::Json toJson(const appSettings& s) {
    json::Json out = json::Json::object();
    out["killSwitchEnabled"] = s.KillSwitchEnabled;
    out["dnsProtectionEnabled"] = s.DNSProtectionEnabled;
    out["tunDns"] = json::stringList(s.TunDNS);
    return out;
}

appSettings loadSettings(const std::filesystem::path& path) {
    appSettings s;
    auto text = fs::readFile(path);
    if (!text) return s;
    auto doc = json::parse(*text);
    if (!doc) return s;
    json::FieldReader r(*doc);
    r.read("killSwitchEnabled", s.KillSwitchEnabled).read("dnsProtectionEnabled", s.DNSProtectionEnabled);
    r.read("tunDns", s.TunDNS);
    // A hand-edited list gets the same check as one set through the API: its entries end up
    // verbatim on netsh command lines, where " 8.8.8.8" makes the whole DNS step fail.
    if (s.TunDNS) s.TunDNS = checkedDNSFromFile(*s.TunDNS, "settings: tunDns in " + path.filename().string());
    return s;
}

Status saveSettings(const std::filesystem::path& path, const appSettings& s) {
    return fs::writeFileAtomic(path, json::dumpFile(toJson(s)), 0600);
}

Result<std::vector<std::string>> validateDNS(const std::vector<std::string>& servers) {
    if (servers.size() > kMaxTunDNS) return Error("too many DNS servers");
    std::vector<std::string> out;
    for (const std::string& entry : servers) {
        auto v4 = canonicalIPv4(entry);
        if (!v4) return Error("invalid DNS server: " + entry);
        out.push_back(std::move(*v4));
    }
    return out;
}

std::optional<std::vector<std::string>> checkedDNSFromFile(const std::vector<std::string>& servers,
                                                           const std::string& source) {
    auto valid = validateDNS(servers);
    if (!valid) {
        log::line(source + " ignored: " + valid.error().message());
        return std::nullopt;
    }
    return std::move(*valid);
}

std::vector<std::string> baseTunDNS(const appSettings& s, const std::vector<std::string>& defaults) {
    if (s.TunDNS && !s.TunDNS->empty()) return *s.TunDNS;
    return defaults;
}

std::vector<std::string> effectiveTunDNS(const appSettings& s, const std::vector<std::string>& base) {
    if (s.DNSProtectionEnabled) return {"127.0.0.1"};
    return base;
}

std::vector<std::string> dnsServersForSettings(const appSettings& s, const std::vector<std::string>& tunDNS) {
    if (s.DNSProtectionEnabled) return kDoHServers;
    return tunDNS;
}

PrepareOptions platformOptions(const appConfig& cfg, const appSettings& s) {
    PrepareOptions o;
    o.Mode = "tun";
    o.SocksListen = cfg.LocalSocksListen;
    o.SocksPort = cfg.LocalSocksPort;
    o.TunName = cfg.TunName;
    o.TunAddress = cfg.TunAddress;
    o.TunGateway = cfg.TunGateway;
    o.Tun2SocksPath = cfg.Tun2SocksPath;
    o.TunDNS = effectiveTunDNS(s, baseTunDNS(s, cfg.TunDNS));
    return o;
}

ProxyDnsOptions proxyDnsOptions(const appSettings& s, const std::vector<std::string>& base) {
    ProxyDnsOptions o;
    o.DNSServers = dnsServersForSettings(s, base);
    o.EnableLocalDNS = s.DNSProtectionEnabled;
    o.LocalDNSListen = "127.0.0.1";
    o.LocalDNSPort = 53;
    return o;
}

}  // namespace zelk::config
