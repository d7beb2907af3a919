#include "core/engine/xray/xray_builder.h"

#include "common/base/strings.h"
#include "common/json/json.h"

namespace zelk::engine::xray {
namespace {

using json::Json;

constexpr std::string_view kDefaultListen = "127.0.0.1";
constexpr int64_t kDefaultSocksPort = 10808;
constexpr int64_t kDefaultDNSPort = 53;
constexpr std::string_view kDefaultLogLevel = "warning";
constexpr std::string_view kDefaultFakeDNSPool = "198.18.0.0/15";
constexpr int64_t kDefaultFakeDNSPoolSize = 65535;

constexpr std::string_view kFlowVision = "xtls-rprx-vision";
constexpr std::string_view kFlowVisionUDP443 = "xtls-rprx-vision-udp443";

bool blank(std::string_view s) { return trimSpace(s).empty(); }

std::string orDefault(std::string_view value, std::string_view def) {
    const auto t = trimSpace(value);
    return std::string(t.empty() ? def : t);
}

Json stringArray(const std::vector<std::string>& items) {
    Json a = Json::array();
    for (const auto& s : items) a.push_back(s);
    return a;
}

Status validate(const profile::Profile& p) {
    const auto& s = p.Server;
    if (blank(s.Address)) return Error("profile.server.address is required");
    if (s.Port < 1 || s.Port > 65535) {
        return Error("profile.server.port must be 1..65535 (got " + std::to_string(s.Port) + ")");
    }
    if (blank(s.UserID)) return Error("profile.server.userID is required");
    const std::string_view transport = trimSpace(s.Transport);
    if (transport.empty()) return Error("profile.server.transport is required");
    if (transport != "tcp" && transport != "grpc" && transport != "splithttp") {
        return Error("profile.server.transport must be one of tcp, grpc, splithttp (got " + quote(transport) + ")");
    }
    if (!s.Flow.empty() && s.Flow != kFlowVision && s.Flow != kFlowVisionUDP443) {
        return Error("profile.server.flow is not a supported value (got " + quote(s.Flow) + ")");
    }
    const auto& r = s.Reality;
    if (blank(r.ServerName)) return Error("profile.server.reality.serverName is required");
    if (blank(r.PublicKey)) return Error("profile.server.reality.publicKey is required");
    if (blank(r.ShortID)) return Error("profile.server.reality.shortID is required");
    if (blank(r.Fingerprint)) return Error("profile.server.reality.fingerprint is required");
    return {};
}

Json streamSettings(const profile::Server& s) {
    const std::string network(trimSpace(s.Transport));
    Json st = Json::object();
    st["network"] = network;
    st["security"] = "reality";
    if (s.Flow == kFlowVisionUDP443) st["packetEncoding"] = "xudp";
    st["realitySettings"] = Json{{"fingerprint", s.Reality.Fingerprint},
                                 {"serverName", s.Reality.ServerName},
                                 {"publicKey", s.Reality.PublicKey},
                                 {"shortId", s.Reality.ShortID},
                                 {"spiderX", s.Reality.SpiderX}};
    st["tcpSettings"] = nullptr;
    const auto& ts = s.TransportSettings;
    st["grpcSettings"] = nullptr;
    if (network == "grpc" && !ts.GRPCServiceName.empty()) {
        st["grpcSettings"] = Json{{"serviceName", ts.GRPCServiceName}};
    }
    st["splithttpSettings"] = nullptr;
    if (network == "splithttp" && (!ts.SplitHTTPHost.empty() || !ts.SplitHTTPPath.empty() || !ts.SplitHTTPMode.empty())) {
        Json sh = Json::object();
        if (!ts.SplitHTTPHost.empty()) sh["host"] = ts.SplitHTTPHost;
        if (!ts.SplitHTTPPath.empty()) sh["path"] = ts.SplitHTTPPath;
        if (!ts.SplitHTTPMode.empty()) sh["mode"] = ts.SplitHTTPMode;
        st["splithttpSettings"] = std::move(sh);
    }
    st["xhttpSettings"] = nullptr;
    return st;
}

}  // namespace

XrayBuilder::XrayBuilder(XrayOptions options, config::ProxyDnsOptions dns)
    : opt_(std::move(options)), dns_(std::move(dns)) {}

void XrayBuilder::SetDnsOptions(const config::ProxyDnsOptions& dns) {
    std::lock_guard lock(dnsMu_);
    dns_ = dns;
}

config::ProxyDnsOptions XrayBuilder::dnsOptions() const {
    std::lock_guard lock(dnsMu_);
    return dns_;
}

Result<std::string> XrayBuilder::Build(const profile::Profile& p) {
    if (auto st = validate(p); !st) return st.error();
    const int64_t socksPort = opt_.LocalSocksPort == 0 ? kDefaultSocksPort : opt_.LocalSocksPort;
    if (socksPort < 1 || socksPort > 65535) {
        return Error("local socks port must be 1..65535 (got " + std::to_string(socksPort) + ")");
    }
    const config::ProxyDnsOptions dns = dnsOptions();
    const std::string pool = blank(opt_.FakeDNSPool) ? std::string(kDefaultFakeDNSPool) : opt_.FakeDNSPool;
    const int64_t poolSize = opt_.FakeDNSPoolSize <= 0 ? kDefaultFakeDNSPoolSize : opt_.FakeDNSPoolSize;
    const auto& s = p.Server;

    Json socksIn = Json::object();
    socksIn["tag"] = kSocksInboundTag;
    socksIn["listen"] = orDefault(opt_.LocalSocksListen, kDefaultListen);
    socksIn["port"] = socksPort;
    socksIn["protocol"] = "socks";
    socksIn["settings"] = Json{{"udp", true}};
    if (opt_.EnableFakeDNS) socksIn["sniffing"] = Json{{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}};
    Json inbounds = Json::array({socksIn});
    if (dns.EnableLocalDNS) {
        inbounds.push_back(Json{{"tag", "dns-in"},
                                {"listen", orDefault(dns.LocalDNSListen, kDefaultListen)},
                                {"port", dns.LocalDNSPort == 0 ? kDefaultDNSPort : dns.LocalDNSPort},
                                {"protocol", "dokodemo-door"},
                                {"settings", Json{{"address", "1.1.1.1"}, {"network", "udp,tcp"}, {"port", 53}}}});
    }

    Json user = Json{{"id", s.UserID}, {"flow", s.Flow}, {"encryption", "none"}, {"level", 0}};
    Json vnext = Json{{"address", s.Address}, {"port", s.Port}, {"users", Json::array({user})}};
    Json outbounds = Json::array({Json{{"tag", "zelk-out"},
                                       {"protocol", "vless"},
                                       {"settings", Json{{"vnext", Json::array({vnext})}}},
                                       {"streamSettings", streamSettings(s)}}});
    if (dns.EnableLocalDNS) {
        outbounds.push_back(Json{{"tag", "dns-out"}, {"protocol", "dns"}, {"settings", Json::object()}});
    }

    Json cfg = Json::object();
    cfg["inbounds"] = std::move(inbounds);
    cfg["outbounds"] = std::move(outbounds);
    Json log = Json::object();
    if (!opt_.LogAccessPath.empty()) log["access"] = opt_.LogAccessPath;
    if (!opt_.LogErrorPath.empty()) log["error"] = opt_.LogErrorPath;
    log["loglevel"] = opt_.LogLevel.empty() ? std::string(kDefaultLogLevel) : opt_.LogLevel;
    cfg["log"] = std::move(log);

    if (opt_.EnableFakeDNS) {
        Json d = Json::object();
        if (!dns.DNSServers.empty()) d["servers"] = stringArray(dns.DNSServers);
        d["queryStrategy"] = "UseIP";
        d["fakeDns"] = Json::array({Json{{"ipPool", pool}, {"poolSize", poolSize}}});
        cfg["dns"] = std::move(d);
    } else if (!dns.DNSServers.empty()) {
        cfg["dns"] = Json{{"servers", stringArray(dns.DNSServers)}};
    }

    const Json dnsRule = Json{{"type", "field"}, {"inboundTag", {"dns-in"}}, {"outboundTag", "dns-out"}};
    if (opt_.EnableFakeDNS) {
        Json rules = Json::array();
        if (dns.EnableLocalDNS) rules.push_back(dnsRule);
        rules.push_back(Json{{"type", "field"}, {"ip", {pool}}, {"outboundTag", "zelk-out"}});
        cfg["routing"] = Json{{"domainStrategy", "IPIfNonMatch"}, {"rules", std::move(rules)}};
    } else if (dns.EnableLocalDNS) {
        cfg["routing"] = Json{{"domainStrategy", "IPIfNonMatch"}, {"rules", Json::array({dnsRule})}};
    }
    return json::dumpFile(cfg);
}

std::optional<SocksEndpoint> socksInbound(std::string_view config) {
    auto parsed = json::parse(config);
    if (!parsed) return std::nullopt;
    const Json* inbounds = json::findMember(*parsed, "inbounds");
    if (inbounds == nullptr || !inbounds->is_array()) return std::nullopt;
    for (const auto& in : *inbounds) {
        const Json* tag = json::findMember(in, "tag");
        if (tag == nullptr || !tag->is_string() || tag->get<std::string>() != kSocksInboundTag) continue;
        const Json* listen = json::findMember(in, "listen");
        const Json* port = json::findMember(in, "port");
        if (listen == nullptr || !listen->is_string() || port == nullptr || !port->is_number_integer()) return std::nullopt;
        return SocksEndpoint{listen->get<std::string>(), port->get<int64_t>()};
    }
    return std::nullopt;
}

}  // namespace zelk::engine::xray
