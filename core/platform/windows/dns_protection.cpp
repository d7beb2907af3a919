#include "core/platform/windows/dns_protection.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "common/base/strings.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/proc/powershell.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

// Where Windows keeps each interface's IPv4 settings; NameServer holds the servers set by hand.
constexpr std::string_view kTcpipInterfacesKey = "HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

std::optional<boost::asio::ip::address> addressLiteral(std::string_view s) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(std::string(s), ec);
    if (ec) return std::nullopt;
    return a;
}

// "[...]" records, one "{...}" record, or none.
Result<std::vector<json::Json>> jsonRecords(std::string_view text, std::string_view what) {
    const std::string_view t = trimSpace(text);
    std::vector<json::Json> records;
    if (t.empty() || t == "null") return records;
    auto parsed = json::parse(t);
    if (!parsed) return parsed.error();
    if (startsWith(t, "{")) {
        records.push_back(*parsed);
    } else if (parsed->is_array()) {
        records.assign(parsed->begin(), parsed->end());
    } else {
        return Error(std::string(what) + ": not a JSON object or array");
    }
    return records;
}

Status dohCommand(proc::CommandRunner& r, std::string_view cmdlet, std::string_view address, const dohBackup& value) {
    auto addr = proc::psQuote(address);
    if (!addr) return addr.error();
    auto tpl = proc::psQuote(value.DohTemplate);
    if (!tpl) return tpl.error();
    return runQuiet(r, powershellCommand(std::string(cmdlet) + " -ServerAddress " + *addr + " -DohTemplate " + *tpl +
                                         " -AllowFallbackToUdp $" + boolToPS(value.AllowFallbackToUdp) + " -AutoUpgrade $" +
                                         boolToPS(value.AutoUpgrade)));
}

// What the core registers: the server's template, no fallback to plain DNS, upgrade on.
dohBackup coreRegistration(std::string_view tpl) { return {std::string(tpl), false, true}; }

struct KnownResolver {
    std::string_view address;  // canonical text
    std::string_view tpl;
};
constexpr std::string_view kCloudflare = "https://cloudflare-dns.com/dns-query";
constexpr std::string_view kGoogle = "https://dns.google/dns-query";
constexpr std::string_view kQuad9 = "https://dns.quad9.net/dns-query";
constexpr KnownResolver kKnownResolvers[] = {
    {"1.1.1.1", kCloudflare},
    {"1.0.0.1", kCloudflare},
    {"2606:4700:4700::1111", kCloudflare},
    {"2606:4700:4700::1001", kCloudflare},
    {"8.8.8.8", kGoogle},
    {"8.8.4.4", kGoogle},
    {"2001:4860:4860::8888", kGoogle},
    {"2001:4860:4860::8844", kGoogle},
    {"9.9.9.9", kQuad9},
    {"149.112.112.112", kQuad9},
    {"2620:fe::fe", kQuad9},
    {"2620:fe::9", kQuad9},
};

}  // namespace

Status setInterfaceDNS(proc::CommandRunner& r, std::string_view name, const std::vector<std::string>& servers) {
    if (servers.empty()) return {};
    if (auto st = run(
            r, hiddenCommand("netsh", {"interface", "ip", "set", "dns", formatNetshName(name), "static", servers[0]}));
        !st) {
        return st;
    }
    for (size_t k = 1; k < servers.size(); ++k) {
        if (auto st = run(r, hiddenCommand("netsh", {"interface", "ip", "add", "dns", formatNetshName(name), servers[k]}));
            !st) {
            return st;
        }
    }
    return {};
}

Result<std::vector<dnsAdapterInfo>> listDNSAdapters(proc::CommandRunner& r, std::string_view exclude) {
    auto alias = proc::psQuote(exclude);
    if (!alias) return alias.error();
    auto out = output(
        r, powershellCommand("Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -ne " +
                             *alias + " } | Select-Object InterfaceAlias,ServerAddresses | ConvertTo-Json"));
    if (!out) return out.error();
    return parseDNSAdapters(*out);
}

Result<std::vector<std::string>> staticDNSAdapters(proc::CommandRunner& r) {
    auto key = proc::psQuote(kTcpipInterfacesKey);
    if (!key) return key.error();
    auto out = output(r, powershellCommand("$static = Get-ChildItem -Path " + *key +
                                           " | Get-ItemProperty | Where-Object { $_.NameServer } | Select-Object "
                                           "-ExpandProperty PSChildName; Get-NetAdapter -IncludeHidden | Where-Object { "
                                           "$static -contains $_.InterfaceGuid } | Select-Object -ExpandProperty Name"));
    if (!out) return out.error();
    std::vector<std::string> names;
    for (const auto& line : split(*out, "\n")) {
        const std::string_view name = trimSpace(line);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

Status setDNSClientServers(proc::CommandRunner& r, std::string_view alias, const std::vector<std::string>& servers) {
    if (servers.empty()) return {};
    auto quoted = proc::psQuote(alias);
    if (!quoted) return quoted.error();
    auto list = proc::formatPSArray(servers);
    if (!list) return list.error();
    return runQuiet(
        r, powershellCommand("Set-DnsClientServerAddress -InterfaceAlias " + *quoted + " -ServerAddresses " + *list));
}

Status resetDNSClientServers(proc::CommandRunner& r, std::string_view alias) {
    auto quoted = proc::psQuote(alias);
    if (!quoted) return quoted.error();
    return runQuiet(r,
                    powershellCommand("Set-DnsClientServerAddress -InterfaceAlias " + *quoted + " -ResetServerAddresses"));
}

Result<std::optional<dohBackup>> getDoHServer(proc::CommandRunner& r, std::string_view address) {
    auto addr = proc::psQuote(address);
    if (!addr) return addr.error();
    auto out = output(r, powershellCommand("$s = Get-DnsClientDohServerAddress -ServerAddress " + *addr +
                                           " -ErrorAction SilentlyContinue | Select-Object -First 1 "
                                           "DohTemplate,AllowFallbackToUdp,AutoUpgrade | ConvertTo-Json -Compress; if "
                                           "($null -eq $s) { '' } else { $s }"));
    if (!out) return out.error();
    return parseDoHServer(*out);
}

std::optional<std::string_view> dohTemplateFor(std::string_view address) {
    const auto a = addressLiteral(address);
    if (!a) return std::nullopt;
    const std::string canonical = a->to_string();
    for (const auto& known : kKnownResolvers) {
        if (known.address == canonical) return known.tpl;
    }
    return std::nullopt;
}

Status addDoHServer(proc::CommandRunner& r, std::string_view address, std::string_view tpl) {
    return dohCommand(r, "Add-DnsClientDohServerAddress", address, coreRegistration(tpl));
}

Status setDoHServer(proc::CommandRunner& r, std::string_view address, const dohBackup& value) {
    return dohCommand(r, "Set-DnsClientDohServerAddress", address, value);
}

Status removeDoHServer(proc::CommandRunner& r, std::string_view address) {
    auto addr = proc::psQuote(address);
    if (!addr) return addr.error();
    return runQuiet(r, powershellCommand("Remove-DnsClientDohServerAddress -ServerAddress " + *addr +
                                         " -Confirm:$false -ErrorAction SilentlyContinue"));
}

bool shouldApplyDoH(const std::vector<std::string>& servers) {
    return std::any_of(servers.begin(), servers.end(), [](const std::string& s) {
        const auto a = addressLiteral(trimSpace(s));
        return a && !a->is_loopback();
    });
}

std::string boolToPS(bool value) { return value ? "true" : "false"; }

Result<std::vector<dnsAdapterInfo>> parseDNSAdapters(std::string_view text) {
    auto records = jsonRecords(text, "dns adapter list");
    if (!records) return records.error();
    std::vector<dnsAdapterInfo> out;
    for (const auto& rec : *records) {
        dnsAdapterInfo info;
        json::FieldReader reader(rec);
        reader.read("InterfaceAlias", info.InterfaceAlias).read("ServerAddresses", info.ServerAddresses);
        if (!reader.isObject() || reader.typeError()) return Error("dns adapter list: bad record " + json::dumpCompact(rec));
        if (info.InterfaceAlias.empty()) continue;
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const dnsAdapterInfo& a) { return a.InterfaceAlias == info.InterfaceAlias; });
        if (same != out.end()) {
            *same = std::move(info);
        } else {
            out.push_back(std::move(info));
        }
    }
    return out;
}

Result<std::optional<dohBackup>> parseDoHServer(std::string_view text) {
    const std::string_view t = trimSpace(text);
    if (t.empty() || t == "null") return std::optional<dohBackup>();
    auto parsed = json::parse(t);
    if (!parsed) return parsed.error();
    dohBackup b;
    json::FieldReader reader(*parsed);
    reader.read("DohTemplate", b.DohTemplate)
        .read("AllowFallbackToUdp", b.AllowFallbackToUdp)
        .read("AutoUpgrade", b.AutoUpgrade);
    if (!reader.isObject() || reader.typeError()) return Error("doh server: bad record " + json::dumpCompact(*parsed));
    return std::optional<dohBackup>(std::move(b));
}

bool SystemDNS::isRecorded(std::string_view alias) const {
    return std::any_of(dnsBackup_.begin(), dnsBackup_.end(), [&](const DnsAdapterBackup& b) { return b.alias == alias; });
}

Status SystemDNS::persist() { return persist_ ? persist_() : Status(); }

void SystemDNS::adopt(const SystemDNSRecord& r) {
    dnsBackup_ = r.adapters;
    dohServers_ = r.dohAdded;
    dohBackup_ = r.dohReplaced;
    tunnelServers_ = r.tunnelServers;
    adopted_ = !dnsBackup_.empty();
}

Status SystemDNS::applySystemDNS(std::string_view tunName, const std::vector<std::string>& servers, bool doh) {
    if (servers.empty()) return {};
    auto adapters = listDNSAdapters(r_, tunName);
    if (!adapters) return adapters.error();
    std::vector<std::string> manual;
    if (!adapters->empty()) {
        auto listed = staticDNSAdapters(r_);
        if (!listed) return listed.error();
        manual = std::move(*listed);
    }
    // The servers go into the record with the adapters: a restore from the record puts back only
    // adapters that still have them.
    tunnelServers_ = uniqueStrings(servers);
    adopted_ = false;
    // Every adapter is recorded with what it has before the first one changes. One still recorded
    // from a connection whose restore failed keeps what it had before that connection: the
    // listing now shows the tunnel's servers in its place.
    const size_t recordedBefore = dnsBackup_.size();
    for (const auto& a : *adapters) {
        if (isRecorded(a.InterfaceAlias)) continue;
        dnsBackup_.push_back({a.InterfaceAlias, a.ServerAddresses,
                              std::find(manual.begin(), manual.end(), a.InterfaceAlias) != manual.end()});
    }
    if (dnsBackup_.size() != recordedBefore) {
        if (auto st = persist(); !st) {
            dnsBackup_.resize(recordedBefore);
            return st;
        }
    }
    for (size_t k = 0; k < adapters->size(); ++k) {
        if (auto st = setDNSClientServers(r_, (*adapters)[k].InterfaceAlias, servers); !st) {
            // This adapter and those after it kept their servers: only what this call recorded
            // for them goes.
            for (size_t j = k; j < adapters->size(); ++j) {
                const auto it = std::find_if(
                    dnsBackup_.begin() + static_cast<long>(recordedBefore), dnsBackup_.end(),
                    [&](const DnsAdapterBackup& b) { return b.alias == (*adapters)[j].InterfaceAlias; });
                if (it != dnsBackup_.end()) dnsBackup_.erase(it);
            }
            return st;
        }
    }
    if (doh && shouldApplyDoH(servers)) return applyDoHServers(servers);
    return {};
}

Status SystemDNS::applyDoHServers(const std::vector<std::string>& servers) {
    for (const auto& s : servers) {
        const auto tpl = dohTemplateFor(s);
        if (!tpl) continue;
        auto current = getDoHServer(r_, s);
        if (!current) return current.error();
        // What it was before the core's first change is what the restore brings back; a server
        // recorded already keeps its first record.
        const bool recorded = std::find(dohServers_.begin(), dohServers_.end(), s) != dohServers_.end() ||
                              dohBackup_.count(s) != 0;
        if (!*current) {
            // Re-added where an overwritten registration vanished meanwhile: the restore puts
            // the saved one back over it.
            if (!recorded) {
                dohServers_.push_back(s);
                if (auto st = persist(); !st) {
                    dohServers_.pop_back();
                    return st;
                }
            }
            if (auto st = addDoHServer(r_, s, *tpl); !st) {
                if (!recorded) dohServers_.pop_back();
                return st;
            }
            continue;
        }
        if (!recorded) {
            dohBackup_[s] = **current;
            if (auto st = persist(); !st) {
                dohBackup_.erase(s);
                return st;
            }
        }
        if (auto st = setDoHServer(r_, s, coreRegistration(*tpl)); !st) {
            if (!recorded) dohBackup_.erase(s);
            return st;
        }
    }
    return {};
}

// A registration is gone when its removal worked, or when it failed because there was none
// (a removal done just before the process ended, whose record was not written any more).
bool SystemDNS::removedDoHServer(const std::string& address) {
    if (removeDoHServer(r_, address)) return true;
    auto current = getDoHServer(r_, address);
    return current && !*current;
}

void SystemDNS::removeDoHServers() {
    std::vector<std::string> added;
    for (auto& s : dohServers_) {
        if (!removedDoHServer(s)) added.push_back(std::move(s));
    }
    dohServers_ = std::move(added);
    for (auto it = dohBackup_.begin(); it != dohBackup_.end();) {
        it = setDoHServer(r_, it->first, it->second) ? dohBackup_.erase(it) : std::next(it);
    }
}

// Adapters of an adopted record whose servers are not (any more) those the core set are dropped
// from it, unchanged: the record may name what the core did not change.
Status SystemDNS::dropChangedSince() {
    if (!adopted_ || dnsBackup_.empty()) return {};
    auto current = listDNSAdapters(r_, "");
    if (!current) return current.error();
    std::erase_if(dnsBackup_, [&](const DnsAdapterBackup& b) {
        const auto it = std::find_if(current->begin(), current->end(),
                                     [&](const dnsAdapterInfo& a) { return equalFoldAscii(a.InterfaceAlias, b.alias); });
        if (it == current->end()) return false;  // not there now: its undo fails and stays recorded
        if (!tunnelServers_.empty() && uniqueStrings(it->ServerAddresses) == tunnelServers_) return false;
        log::line("tun: the DNS servers of " + quote(b.alias) + " are not those the core set; they are left as they are");
        return true;
    });
    adopted_ = false;
    return {};
}

Status SystemDNS::restoreSystemDNS() {
    if (auto st = dropChangedSince(); !st) return st;
    Status first;
    std::vector<DnsAdapterBackup> left;
    for (auto& b : dnsBackup_) {
        // Servers that came from DHCP come from DHCP again, rather than being fixed by hand.
        const Status st = b.isStatic && !b.servers.empty() ? setDNSClientServers(r_, b.alias, b.servers)
                                                           : resetDNSClientServers(r_, b.alias);
        if (st) continue;
        if (first) first = st;
        left.push_back(std::move(b));
    }
    dnsBackup_ = std::move(left);
    removeDoHServers();
    // What is left stays recorded; what was put back need not be, so a failed write costs nothing
    // but a repeated undo.
    (void)persist();
    return first;
}

}  // namespace zelk::platform
