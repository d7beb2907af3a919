#include "core/platform/windows/netcmd.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/base/strings.h"
#include "common/json/json.h"
#include "common/proc/powershell.h"

namespace zelk::platform {
namespace {

constexpr std::string_view kHostMask = "255.255.255.255";

bool isIPv4Literal(std::string_view text) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address_v4(std::string(text), ec);
    return !ec;
}

std::string commandText(const Command& c) { return c.program + " " + join(c.args, " "); }

bool hasBlank(std::string_view s) { return s.find_first_of(" \t") != std::string_view::npos; }

// The route of dest/mask through gateway in the table: gateway is the next hop, or the interface's
// own address for a route Windows shows on-link (the half-range routes through the TUN adapter).
bool hasRoute(const std::vector<RouteRow>& table, std::string_view dest, std::string_view mask, std::string_view gateway) {
    return std::any_of(table.begin(), table.end(), [&](const RouteRow& r) {
        return r.destination == dest && r.mask == mask &&
               (r.gateway == gateway || (r.gateway.empty() && r.interfaceAddress == gateway));
    });
}

Result<std::vector<RouteRow>> routeTable(proc::CommandRunner& r) {
    auto out = output(r, hiddenCommand("route", {"print", "-4"}));
    if (!out) return Error::wrap("route print -4", out.error());
    return parseRouteTable(*out);
}

// route.exe's exit code says nothing (0 when a change failed, on some systems 1 when the route was
// already there), and its text is in the system's language: the change is judged by the route
// table afterwards. present: whether the route must be in the table for the change to count.
Status runRoute(proc::CommandRunner& r, const Command& cmd, std::string_view dest, std::string_view mask,
                std::string_view gateway, bool present) {
    auto out = execute(r, cmd);
    if (!out) return Error(commandText(cmd) + ": " + out.error().message() + " ()", out.error().code());
    auto table = routeTable(r);
    if (!table) return Error(commandText(cmd) + ": " + table.error().message());
    if (hasRoute(*table, dest, mask, gateway) == present) return {};
    const std::string trimmed(trimSpace(out->output));
    const std::string cause = out->exitCode != 0 ? proc::exitStatusText(out->exitCode)
                              : present          ? "the route table does not show the route"
                                                 : "the route table still shows the route";
    return Error(commandText(cmd) + ": " + cause + " (" + trimmed + ")");
}

Result<std::string> psLiteral(std::string_view value) { return proc::psEscapeSingleQuoted(value); }

Result<std::vector<InterfaceLine>> interfaceTable(proc::CommandRunner& r) {
    auto out = output(r, hiddenCommand("netsh", {"interface", "ipv4", "show", "interfaces"}));
    if (!out) return Error::wrap("netsh interface ipv4 show interfaces", out.error());
    return parseInterfaceTable(*out);
}

}  // namespace

Command hiddenCommand(std::string program, std::vector<std::string> args) { return {std::move(program), std::move(args)}; }

Command powershellCommand(std::string script) {
    return hiddenCommand("powershell", {"-NoProfile", "-NonInteractive", "-Command", std::move(script)});
}

Result<proc::CommandOutput> execute(proc::CommandRunner& runner, const Command& cmd) {
    return runner.run(cmd.program, cmd.args, kCommandTimeout);
}

Status run(proc::CommandRunner& runner, const Command& cmd) {
    auto out = execute(runner, cmd);
    if (!out) return Error(commandText(cmd) + ": " + out.error().message() + " ()", out.error().code());
    if (out->exitCode != 0) {
        return Error(commandText(cmd) + ": " + proc::exitStatusText(out->exitCode) + " (" +
                     std::string(trimSpace(out->output)) + ")");
    }
    return {};
}

Result<std::string> output(proc::CommandRunner& runner, const Command& cmd) {
    auto out = execute(runner, cmd);
    if (!out) return out.error();
    if (out->exitCode != 0) return Error(proc::exitStatusText(out->exitCode));
    return std::move(out->output);
}

Status runQuiet(proc::CommandRunner& runner, const Command& cmd) {
    auto out = output(runner, cmd);
    if (!out) return out.error();
    return {};
}

std::string formatNetshName(std::string_view name) { return formatNetshValue("name", name); }

std::string formatNetshValue(std::string_view key, std::string_view value) {
    std::string out(key);
    out += '=';
    if (hasBlank(value)) {
        out += '"';
        out.append(value);
        out += '"';
    } else {
        out.append(value);
    }
    return out;
}

Status setInterfaceAddress(proc::CommandRunner& r, std::string_view name, std::string_view address, std::string_view mask) {
    return run(r, hiddenCommand("netsh", {"interface", "ip", "set", "address", formatNetshName(name), "static",
                                          std::string(address), std::string(mask)}));
}

Status setInterfaceMTU(proc::CommandRunner& r, std::string_view name, int64_t mtu) {
    if (mtu <= 0) return {};
    if (auto alias = psLiteral(name)) {
        const auto st = run(r, powershellCommand("Set-NetIPInterface -InterfaceAlias '" + *alias + "' -NlMtuBytes " +
                                                 std::to_string(mtu) + " -ErrorAction Stop"));
        if (st) return st;
    }
    return run(r, hiddenCommand("netsh", {"interface", "ipv4", "set", "subinterface", formatNetshName(name),
                                          "mtu=" + std::to_string(mtu), "store=active"}));
}

Status setInterfaceDHCP(proc::CommandRunner& r, std::string_view name) {
    return run(r, hiddenCommand("netsh", {"interface", "ip", "set", "address", formatNetshName(name), "dhcp"}));
}

Status renameInterface(proc::CommandRunner& r, std::string_view oldName, std::string_view newName) {
    return run(r, hiddenCommand("netsh", {"interface", "set", "interface", formatNetshName(oldName),
                                          formatNetshValue("newname", newName)}));
}

Result<uint32_t> interfaceIndex(proc::CommandRunner& r, std::string_view name) {
    auto table = interfaceTable(r);
    if (!table) return table.error();
    for (const auto& line : *table) {
        if (line.name == name) return line.index;
    }
    return Error("interface " + quote(name) + " not found");
}

Status addRoute(proc::CommandRunner& r, std::string_view dest, std::string_view mask, std::string_view gateway,
                uint32_t ifIndex) {
    return runRoute(r,
                    hiddenCommand("route", {"ADD", std::string(dest), "MASK", std::string(mask), std::string(gateway), "IF",
                                            std::to_string(ifIndex)}),
                    dest, mask, gateway, true);
}

Status deleteRoute(proc::CommandRunner& r, std::string_view dest, std::string_view mask, std::string_view gateway,
                   uint32_t ifIndex) {
    return runRoute(r,
                    hiddenCommand("route", {"DELETE", std::string(dest), "MASK", std::string(mask), std::string(gateway),
                                            "IF", std::to_string(ifIndex)}),
                    dest, mask, gateway, false);
}

Status addHostRoute(proc::CommandRunner& r, std::string_view ip, std::string_view gateway) {
    return runRoute(r,
                    hiddenCommand("route", {"ADD", std::string(ip), "MASK", std::string(kHostMask), std::string(gateway)}),
                    ip, kHostMask, gateway, true);
}

Status deleteHostRoute(proc::CommandRunner& r, std::string_view ip, std::string_view gateway) {
    return runRoute(
        r, hiddenCommand("route", {"DELETE", std::string(ip), "MASK", std::string(kHostMask), std::string(gateway)}), ip,
        kHostMask, gateway, false);
}

Result<std::string> defaultGatewayIPv4(proc::CommandRunner& r) {
    auto out = output(r, hiddenCommand("route", {"print", "-4"}));
    if (!out) return Error::wrap("route print -4", out.error());
    auto gw = parseDefaultGateway(*out);
    if (!gw) return Error("default gateway not found");
    return *gw;
}

std::vector<std::string> resolveHostIPv4(std::string_view host) {
    if (host.empty()) return {};
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        if (literal.is_v4()) return {literal.to_v4().to_string()};
        if (literal.to_v6().is_v4_mapped()) {
            return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, literal.to_v6()).to_string()};
        }
        return {};
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    const auto results = resolver.resolve(std::string(host), "", ec);
    if (ec) return {};
    std::vector<std::string> out;
    for (const auto& entry : results) {
        const auto a = entry.endpoint().address();
        if (a.is_v4()) out.push_back(a.to_v4().to_string());
    }
    return out;
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        const std::string t(trimSpace(s));
        if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
        out.push_back(t);
    }
    return out;
}

bool isTunnelAdapter(const netAdapterInfo& a) { return startsWith(toLowerAscii(a.PnPDeviceID), "swd\\wintun\\"); }

namespace {

bool isBracedGuid(std::string_view g) {
    if (g.size() != 38 || g.front() != '{' || g.back() != '}') return false;
    for (size_t k = 1; k < 37; ++k) {
        const char c = g[k];
        const bool dash = k == 9 || k == 14 || k == 19 || k == 24;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

constexpr std::string_view kAdapterFields = "Select-Object Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex";

// The Where-Object filter that picks the adapter of that identity and no other.
Result<std::string> identityFilter(const AdapterIdentity& id) {
    if (!isTunnelIdentity(id)) return Error("not the identity of a tunnel adapter");
    auto guid = psLiteral(id.interfaceGuid);
    if (!guid) return guid.error();
    auto device = psLiteral(id.pnpDeviceId);
    if (!device) return device.error();
    return "Where-Object { $_.InterfaceGuid -eq '" + *guid + "' -and $_.PnPDeviceID -eq '" + *device + "' }";
}

}  // namespace

bool isTunnelIdentity(const AdapterIdentity& id) {
    const std::string_view device = id.pnpDeviceId;
    const bool printable = std::all_of(device.begin(), device.end(), [](char c) { return c > ' ' && c < 0x7f; });
    return isBracedGuid(id.interfaceGuid) && printable && device.size() > 11 &&
           startsWith(toLowerAscii(device), "swd\\wintun\\");
}

Result<std::vector<netAdapterInfo>> listNetAdapters(proc::CommandRunner& r, std::string_view prefix) {
    // The prefix is matched literally: its wildcard characters are escaped for -like.
    auto pattern = psLiteral(proc::psLikeLiteral(prefix));
    if (!pattern) return pattern.error();
    auto out = output(r, powershellCommand("Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like '" + *pattern +
                                           "*'} | " + std::string(kAdapterFields) + " | ConvertTo-Json"));
    if (!out) return out.error();
    return parseNetAdapters(*out);
}

Result<std::optional<netAdapterInfo>> findNetAdapter(proc::CommandRunner& r, const AdapterIdentity& id) {
    auto filter = identityFilter(id);
    if (!filter) return filter.error();
    auto out = output(r, powershellCommand("Get-NetAdapter -IncludeHidden | " + *filter + " | " +
                                           std::string(kAdapterFields) + " | ConvertTo-Json"));
    if (!out) return out.error();
    auto listed = parseNetAdapters(*out);
    if (!listed) return listed.error();
    // The filter has picked it already; the record is checked once more here.
    for (auto& a : *listed) {
        if (equalFoldAscii(a.InterfaceGuid, id.interfaceGuid) && equalFoldAscii(a.PnPDeviceID, id.pnpDeviceId)) {
            return std::optional<netAdapterInfo>(std::move(a));
        }
    }
    return std::optional<netAdapterInfo>();
}

Status removeNetAdapter(proc::CommandRunner& r, const AdapterIdentity& id) {
    auto filter = identityFilter(id);
    if (!filter) return filter.error();
    auto out = execute(r, powershellCommand("Get-NetAdapter -IncludeHidden | " + *filter +
                                            " | ForEach-Object { pnputil /remove-device $_.PnPDeviceID }"));
    if (!out) return out.error();
    if (out->exitCode != 0) return Error(proc::exitStatusText(out->exitCode));
    return {};
}

Result<AdapterRemoval> removeTunAdapter(proc::CommandRunner& r, const AdapterIdentity& id) {
    auto found = findNetAdapter(r, id);
    if (!found) return found.error();
    if (!*found) return AdapterRemoval::Absent;
    // Whether it went is read from the second look: pnputil's failure inside the pipeline does
    // not reliably reach PowerShell's exit code.
    [[maybe_unused]] auto ignored = removeNetAdapter(r, id);
    auto after = findNetAdapter(r, id);
    if (!after) return after.error();
    return *after ? AdapterRemoval::Left : AdapterRemoval::Removed;
}

std::optional<netAdapterInfo> newTunAdapter(const std::vector<netAdapterInfo>& now,
                                            const std::vector<netAdapterInfo>& before, std::string_view name, bool exact) {
    for (const auto& a : now) {
        if (!isTunnelAdapter(a) || !isTunnelIdentity(a.identity())) continue;
        if (exact ? !equalFoldAscii(a.Name, name) : !startsWith(a.Name, name)) continue;
        const bool seen = std::any_of(before.begin(), before.end(), [&](const netAdapterInfo& b) {
            return equalFoldAscii(b.InterfaceGuid, a.InterfaceGuid);
        });
        if (!seen) return a;
    }
    return std::nullopt;
}

std::vector<InterfaceLine> parseInterfaceTable(std::string_view text) {
    std::vector<InterfaceLine> out;
    for (const auto& raw : split(text, "\n")) {
        const std::string_view line = trimSpace(raw);
        if (line.empty() || startsWith(line, "Idx") || startsWith(line, "---")) continue;
        // Four blank-separated fields (Idx, Met, MTU, State), then the name.
        size_t pos = 0;
        std::vector<std::string_view> fields;
        while (fields.size() < 4 && pos < line.size()) {
            const size_t end = line.find_first_of(" \t", pos);
            fields.push_back(line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
            if (end == std::string_view::npos) {
                pos = line.size();
                break;
            }
            pos = line.find_first_not_of(" \t", end);
            if (pos == std::string_view::npos) pos = line.size();
        }
        int64_t index = 0;
        if (fields.size() < 4 || pos >= line.size() || !parseInt64(fields[0], index) || index <= 0 || index > 0xFFFFFFFF) {
            continue;
        }
        out.push_back({static_cast<uint32_t>(index), std::string(line.substr(pos))});
    }
    return out;
}

std::vector<RouteRow> parseRouteTable(std::string_view routePrint) {
    std::vector<RouteRow> out;
    for (const auto& raw : split(routePrint, "\n")) {
        std::vector<std::string> fields;
        for (auto& f : split(std::string(trimSpace(raw)), " ")) {
            if (!f.empty()) fields.push_back(f);
        }
        // Destination, mask, gateway (one or more words), interface, metric: five fields at least.
        // The persistent routes' rows have four (no interface), the headings no addresses.
        int64_t metric = 0;
        if (fields.size() < 5 || !isIPv4Literal(fields[0]) || !isIPv4Literal(fields[1]) ||
            !isIPv4Literal(fields[fields.size() - 2]) || !parseInt64(fields.back(), metric)) {
            continue;
        }
        RouteRow row{fields[0], fields[1], "", fields[fields.size() - 2], metric};
        // A gateway that is not an address is the word for on-link in the system's language.
        if (fields.size() == 5 && isIPv4Literal(fields[2])) row.gateway = fields[2];
        out.push_back(std::move(row));
    }
    return out;
}

std::optional<std::string> parseDefaultGateway(std::string_view routePrint) {
    std::optional<std::string> best;
    int64_t bestMetric = 0;
    for (const auto& row : parseRouteTable(routePrint)) {
        if (row.destination != "0.0.0.0" || row.mask != "0.0.0.0" || row.gateway.empty()) continue;
        if (!best || row.metric < bestMetric) {
            best = row.gateway;
            bestMetric = row.metric;
        }
    }
    return best;
}

Result<std::vector<netAdapterInfo>> parseNetAdapters(std::string_view text) {
    const std::string_view t = trimSpace(text);
    std::vector<netAdapterInfo> out;
    if (t.empty() || t == "null") return out;
    auto parsed = json::parse(t);
    if (!parsed) return parsed.error();
    std::vector<json::Json> records;
    if (startsWith(t, "{")) {
        records.push_back(*parsed);
    } else if (parsed->is_array()) {
        records.assign(parsed->begin(), parsed->end());
    } else {
        return Error("adapter list: not a JSON object or array");
    }
    for (const auto& rec : records) {
        netAdapterInfo info;
        json::FieldReader reader(rec);
        int64_t index = 0;
        reader.read("Name", info.Name).read("Status", info.Status).read("PnPDeviceID", info.PnPDeviceID);
        reader.read("InterfaceGuid", info.InterfaceGuid).read("InterfaceIndex", index);
        if (!reader.isObject() || reader.typeError() || index < 0 || index > 0xFFFFFFFF) {
            return Error("adapter list: bad record " + json::dumpCompact(rec));
        }
        info.InterfaceIndex = static_cast<uint32_t>(index);
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace zelk::platform
