#include "winsim/ps/modules.h"

#include <system_error>

#include "common/base/strings.h"

namespace zelk::winsim::ps {

std::string_view moduleOf(std::string_view cmdlet) {
    static const std::pair<std::string_view, std::string_view> kModules[] = {
        {"Get-NetAdapter", "NetAdapter"},
        {"Get-NetAdapterBinding", "NetAdapter"},
        {"Enable-NetAdapterBinding", "NetAdapter"},
        {"Disable-NetAdapterBinding", "NetAdapter"},
        {"Get-NetIPInterface", "NetTCPIP"},
        {"Set-NetIPInterface", "NetTCPIP"},
        {"Get-DnsClientServerAddress", "DnsClient"},
        {"Set-DnsClientServerAddress", "DnsClient"},
        {"Get-DnsClientDohServerAddress", "DnsClient"},
        {"Add-DnsClientDohServerAddress", "DnsClient"},
        {"Set-DnsClientDohServerAddress", "DnsClient"},
        {"Remove-DnsClientDohServerAddress", "DnsClient"},
        {"Clear-DnsClientCache", "DnsClient"},
        {"Get-NetFirewallRule", "NetSecurity"},
        {"New-NetFirewallRule", "NetSecurity"},
        {"Remove-NetFirewallRule", "NetSecurity"},
        {"Get-ChildItem", "Microsoft.PowerShell.Management"},
        {"Get-ItemProperty", "Microsoft.PowerShell.Management"},
        {"ConvertTo-Json", "Microsoft.PowerShell.Utility"},
        {"Select-Object", "Microsoft.PowerShell.Utility"},
        {"Format-Table", "Microsoft.PowerShell.Utility"},
        {"Format-List", "Microsoft.PowerShell.Utility"},
    };
    for (const auto& [name, module] : kModules) {
        if (equalFoldAscii(name, cmdlet)) return module;
    }
    return {};
}

std::vector<std::string> modulePathOf(const std::vector<std::string>& environment) {
    constexpr std::string_view kName = "PSModulePath";
    std::vector<std::string> out;
    for (const std::string& entry : environment) {
        if (entry.size() <= kName.size() || entry[kName.size()] != '=' ||
            !equalFoldAscii(std::string_view(entry).substr(0, kName.size()), kName)) {
            continue;
        }
        out.clear();
        for (const std::string& folder : split(entry.substr(kName.size() + 1), ";")) {
            if (!folder.empty()) out.push_back(folder);
        }
    }
    return out;
}

std::optional<std::filesystem::path> foreignModule(std::string_view cmdlet, const std::vector<std::string>& modulePath) {
    const std::string_view module = moduleOf(cmdlet);
    if (module.empty()) return std::nullopt;
    for (const std::string& folder : modulePath) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / std::string(module);
        std::error_code ec;
        if (std::filesystem::is_directory(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace zelk::winsim::ps
