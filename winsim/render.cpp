#include "winsim/render.h"

#include <cstdio>

#include "common/base/strings.h"
#include "winsim/ipv4.h"
#include "winsim/language.h"

namespace zelk::winsim {
namespace {

constexpr const char* kRule = "===========================================================================";
constexpr const char* kDashes = "----------------------------------------------------------------------";

std::string macText(const std::string& mac) {
    if (mac.empty()) return std::string(24, '.');
    std::string out;
    for (char c : mac) out += c == '-' ? ' ' : static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    return out + " ......";
}

void interfaceList(const HostState& s, std::string& out) {
    out += std::string(kRule) + "\r\n" + say(s, "Interface List") + "\r\n";
    for (const auto& a : s.adapters) {
        if (!isBound(a)) continue;
        out += padLeft(std::to_string(a.index), 3) + "..." + macText(a.mac) + a.description + "\r\n";
    }
    out += padLeft(std::to_string(kLoopbackIndex), 3) + "..." + macText("") + "Software Loopback Interface 1\r\n";
    out += std::string(kRule) + "\r\n";
}

void ipv4Table(const HostState& s, std::string& out) {
    out += "\r\n" + say(s, "IPv4 Route Table") + "\r\n" + std::string(kRule) + "\r\n" + say(s, "Active Routes:") + "\r\n";
    out += say(s, "Network Destination        Netmask          Gateway       Interface  Metric") + "\r\n";
    std::vector<ActiveRoute> persistent;
    for (const auto& r : activeIPv4Routes(s)) {
        out += padLeft(formatIPv4(r.destination), 17) + padLeft(formatIPv4(r.mask), 17);
        // route.exe prints "On-link" one column narrower and the interface one wider.
        if (r.gateway) {
            out += padLeft(formatIPv4(*r.gateway), 17) + padLeft(formatIPv4(r.interfaceAddress), 17);
        } else {
            out += padLeft(say(s, "On-link"), 16) + padLeft(formatIPv4(r.interfaceAddress), 18);
        }
        out += padLeft(std::to_string(r.metric), 7) + "\r\n";
        if (r.persistent) persistent.push_back(r);
    }
    out += std::string(kRule) + "\r\n" + say(s, "Persistent Routes:") + "\r\n";
    if (persistent.empty()) {
        out += "  " + say(s, "None") + "\r\n";
        return;
    }
    out += say(s, "  Network Address          Netmask  Gateway Address  Metric") + "\r\n";
    for (const auto& r : persistent) {
        out += padLeft(formatIPv4(r.destination), 17) + padLeft(formatIPv4(r.mask), 17) +
               padLeft(formatIPv4(*r.gateway), 17) + "  " + say(s, "Default") + "\r\n";
    }
    out += std::string(kRule) + "\r\n";
}

std::string linkLocal(uint32_t index) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "fe80::%x:%x:%x:%x", 0x1c2d + index, 0x5e8f, 0xa4b1 ^ index, 0x7d30 + index);
    return buf;
}

void ipv6Table(const HostState& s, std::string& out) {
    out += "\r\n" + say(s, "IPv6 Route Table") + "\r\n" + std::string(kRule) + "\r\n" + say(s, "Active Routes:") + "\r\n";
    out += say(s, " If Metric Network Destination      Gateway") + "\r\n";
    auto row = [&](uint32_t ifIndex, uint32_t metric, const std::string& dest) {
        out += padLeft(std::to_string(ifIndex), 3) + " " + padLeft(std::to_string(metric), 6) + " " + padRight(dest, 24) +
               " " + say(s, "On-link") + "\r\n";
    };
    row(kLoopbackIndex, 256 + kLoopbackMetric, "::1/128");
    for (const auto& a : s.adapters) {
        if (isConnected(a) && a.ipv6) row(a.index, 256 + a.metric, "fe80::/64");
    }
    for (const auto& a : s.adapters) {
        if (isConnected(a) && a.ipv6) row(a.index, 256 + a.metric, linkLocal(a.index) + "/128");
    }
    row(kLoopbackIndex, 256 + kLoopbackMetric, "ff00::/8");
    for (const auto& a : s.adapters) {
        if (isConnected(a) && a.ipv6) row(a.index, 256 + a.metric, "ff00::/8");
    }
    out += std::string(kRule) + "\r\nPersistent Routes:\r\n  None\r\n";
}

std::string profilesText(const std::string& profile) {
    return equalFoldAscii(profile, "Any") ? "Domain,Private,Public" : profile;
}

std::string addressText(const std::vector<std::string>& list) {
    std::vector<std::string> parts;
    for (const auto& a : list) parts.push_back(parseIPv4(a) ? a + "/32" : a);
    return join(parts, ",");
}

}  // namespace

size_t textWidth(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string padLeft(const std::string& s, size_t width) {
    const size_t w = textWidth(s);
    return w >= width ? s : std::string(width - w, ' ') + s;
}

std::string padRight(const std::string& s, size_t width) {
    const size_t w = textWidth(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

std::string renderNetshInterfaces(const HostState& s) {
    std::string out = "\r\n" + say(s, "Idx     Met         MTU          State                Name") + "\r\n";
    out += "---  ----------  ----------  ------------  ---------------------------\r\n";
    auto row = [&](uint32_t idx, uint32_t met, uint32_t mtu, const std::string& state, const std::string& name) {
        out += padLeft(std::to_string(idx), 3) + "  " + padLeft(std::to_string(met), 10) + "  " +
               padLeft(std::to_string(mtu), 10) + "  " + padRight(state, 12) + "  " + name + "\r\n";
    };
    const std::string connected = say(s, "connected"), disconnected = say(s, "disconnected");
    row(kLoopbackIndex, kLoopbackMetric, 4294967295u, connected, kLoopbackName);
    for (const auto& a : s.adapters) {
        if (!isBound(a)) continue;
        row(a.index, a.metric, a.mtu, isConnected(a) ? connected : disconnected, a.name);
    }
    return out + "\r\n";
}

std::string renderRoutePrint(const HostState& s, bool ipv4Only) {
    std::string out;
    interfaceList(s, out);
    ipv4Table(s, out);
    if (!ipv4Only) ipv6Table(s, out);
    return out;
}

std::string renderFirewallRules(const std::vector<const FirewallRule*>& rules) {
    if (rules.empty()) return "No rules match the specified criteria.\r\n";
    std::string out;
    auto field = [&](const std::string& label, const std::string& value) {
        out += padRight(label + ":", 38) + value + "\r\n";
    };
    for (const FirewallRule* r : rules) {
        out += "\r\n";
        field("Rule Name", r->displayName);
        out += std::string(kDashes) + "\r\n";
        field("Enabled", r->enabled ? "Yes" : "No");
        field("Direction", r->direction == "Outbound" ? "Out" : "In");
        field("Profiles", profilesText(r->profile));
        field("Grouping", r->group);
        field("LocalIP", addressText(r->localAddress));
        field("RemoteIP", addressText(r->remoteAddress));
        field("Protocol", r->protocol);
        if (equalFoldAscii(r->protocol, "TCP") || equalFoldAscii(r->protocol, "UDP")) {
            field("LocalPort", join(r->localPort, ","));
            field("RemotePort", join(r->remotePort, ","));
        }
        field("Edge traversal", "No");
        field("Action", r->action);
    }
    return out + "Ok.\r\n\r\n";
}

std::string renderFirewallProfiles(const HostState& s) {
    std::string out;
    for (const auto& p : s.firewallProfiles) {
        out += "\r\n" + p.name + " Profile Settings: \r\n" + kDashes + "\r\n";
        // NotConfigured leaves Windows' defaults: on, inbound blocked, outbound allowed.
        const std::string state = equalFoldAscii(p.enabled, "False") ? "OFF" : "ON";
        const std::string policy = std::string(equalFoldAscii(p.defaultInboundAction, "Allow") ? "AllowInbound"
                                                                                               : "BlockInbound") +
                                   (equalFoldAscii(p.defaultOutboundAction, "Block") ? ",BlockOutbound" : ",AllowOutbound");
        const std::pair<const char*, std::string> settings[] = {
            {"State", state},
            {"Firewall Policy", policy},
            {"LocalFirewallRules", "N/A (GPO-store only)"},
            {"LocalConSecRules", "N/A (GPO-store only)"},
            {"InboundUserNotification", "Enable"},
            {"RemoteManagement", "Disable"},
            {"UnicastResponseToMulticast", "Enable"},
        };
        for (const auto& [k, v] : settings) out += padRight(k, 38) + v + "\r\n";
        out += "\r\nLogging:\r\n";
        out += padRight("LogAllowedConnections", 38) + "Disable\r\n";
        out += padRight("LogDroppedConnections", 38) + "Disable\r\n";
        out += padRight("FileName", 38) + "%systemroot%\\system32\\LogFiles\\Firewall\\pfirewall.log\r\n";
        out += padRight("MaxFileSize", 38) + "4096\r\n";
    }
    return out + "Ok.\r\n\r\n";
}

}  // namespace zelk::winsim
