#include "core/platform/windows/ipv6_block.h"

#include "common/base/strings.h"
#include "common/proc/powershell.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {
namespace {

Status toggleEach(proc::CommandRunner& r, const std::vector<std::string>& names, bool enable,
                  const std::function<void(const std::string&)>& done) {
    Status first;
    for (const auto& name : names) {
        const Status st = toggleIPv6(r, name, enable);
        if (st) {
            done(name);
        } else if (first) {
            first = st;
        }
    }
    return first;
}

}  // namespace

Result<std::vector<std::string>> ipv6EnabledAdapters(proc::CommandRunner& r) {
    const Command cmd = powershellCommand(
        "Get-NetAdapterBinding -ComponentID ms_tcpip6 | Where-Object {$_.Enabled -eq $true} | Select-Object -ExpandProperty Name");
    auto out = execute(r, cmd);
    if (!out) return Error("list ipv6 adapters: " + out.error().message() + " ()", out.error().code());
    if (out->exitCode != 0) {
        return Error("list ipv6 adapters: " + proc::exitStatusText(out->exitCode) + " (" +
                     std::string(trimSpace(out->output)) + ")");
    }
    std::vector<std::string> names;
    for (const auto& line : split(out->output, "\n")) {
        const std::string_view name = trimSpace(line);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

Status toggleIPv6(proc::CommandRunner& r, std::string_view name, bool enable) {
    const std::string cmdlet = enable ? "Enable-NetAdapterBinding" : "Disable-NetAdapterBinding";
    const std::string what = cmdlet + " ipv6 for " + std::string(name);
    auto quoted = proc::psQuote(name);
    if (!quoted) return Error::wrap(what, quoted.error());
    auto out = execute(r, powershellCommand(cmdlet + " -Name " + *quoted + " -ComponentID ms_tcpip6 -Confirm:$false"));
    if (!out) return Error(what + ": " + out.error().message() + " ()");
    if (out->exitCode != 0) {
        return Error(what + ": " + proc::exitStatusText(out->exitCode) + " (" + std::string(trimSpace(out->output)) + ")");
    }
    return {};
}

Status disableIPv6(proc::CommandRunner& r, const std::vector<std::string>& names,
                   const std::function<void(const std::string&)>& done) {
    return toggleEach(r, names, false, done);
}

Status enableIPv6(proc::CommandRunner& r, const std::vector<std::string>& names,
                  const std::function<void(const std::string&)>& done) {
    return toggleEach(r, names, true, done);
}

}  // namespace zelk::platform
