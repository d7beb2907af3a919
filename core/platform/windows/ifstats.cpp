#include "core/platform/windows/ifstats.h"

#include "common/base/strings.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

Result<std::vector<InterfaceLine>> interfaceTable(proc::CommandRunner& r) {
    auto out = output(r, hiddenCommand("netsh", {"interface", "ipv4", "show", "interfaces"}));
    if (!out) return Error::wrap("netsh interface ipv4 show interfaces", out.error());
    return parseInterfaceTable(*out);
}

const InterfaceLine* byPrefix(const std::vector<InterfaceLine>& lines, std::string_view prefix) {
    for (const auto& l : lines) {
        if (startsWith(l.name, prefix)) return &l;
    }
    return nullptr;
}

}  // namespace

Result<uint32_t> interfaceIndexByPrefix(proc::CommandRunner& r, std::string_view prefix) {
    auto lines = interfaceTable(r);
    if (!lines) return lines.error();
    if (const InterfaceLine* l = byPrefix(*lines, prefix)) return l->index;
    return Error("interface with prefix " + quote(prefix) + " not found");
}

// One run of netsh serves both lookups: the exact name first, then the prefix.
Result<InterfaceStats::Found> InterfaceStats::lookUp(const std::string& name) {
    auto lines = interfaceTable(runner_);
    if (!lines) return lines.error();
    for (const auto& l : *lines) {
        if (l.name == name) return Found{l.index, l.name};
    }
    if (const InterfaceLine* l = byPrefix(*lines, name)) return Found{l->index, l->name};
    return Error("interface with prefix " + quote(name) + " not found");
}

Result<IfTotals> InterfaceStats::InterfaceStatsByName(const std::string& name) {
    if (name.empty()) return Error("interface name is required");
    std::lock_guard lock(mu_);
    if (cachedName_ == name) {
        // The adapter may have been recreated under another index; the row's name tells.
        auto row = counters_.row(cached_.index);
        if (row && row->alias == cached_.alias) return IfTotals{row->outOctets, row->inOctets};
        cachedName_.clear();
    }
    auto found = lookUp(name);
    if (!found) return found.error();
    auto row = counters_.row(found->index);
    if (!row) return Error::wrap("GetIfEntry failed", row.error());
    cachedName_ = name;
    cached_ = *found;
    return IfTotals{row->outOctets, row->inOctets};
}

}  // namespace zelk::platform
