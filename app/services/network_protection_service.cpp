#include "app/services/network_protection_service.h"

#include <utility>

#include "app/models/data_error.h"

namespace zelk::app {
namespace {

const char* const kIpv6BlockRule = "ZelkVPN - IPv6 - Block";
const char* const kQuicBlockRule = "ZelkVPN - QUIC - Block";

const json::Json* setting(const json::Json& settings, const char* key) {
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null()) return nullptr;
    return &*it;
}

bool boolSetting(const json::Json& settings, const char* key, bool fallback) {
    const json::Json* v = setting(settings, key);
    if (!v) return fallback;
    if (!v->is_boolean()) throw DataError(std::string("setting \"") + key + "\" is not a bool");
    return v->get<bool>();
}

QStringList listSetting(const json::Json& settings, const char* key) {
    const json::Json* v = setting(settings, key);
    QStringList out;
    if (!v) return out;
    if (!v->is_array()) throw DataError(std::string("setting \"") + key + "\" is not a list");
    for (const auto& item : *v) {
        out.append(QString::fromStdString(item.is_string() ? item.get<std::string>() : json::dumpCompact(item)));
    }
    return out;
}

}  // namespace

NetworkProtectionService::NetworkProtectionService(CoreApiService& core, ProgramCommand powerShell)
    : _core(core), _powerShell(std::move(powerShell)) {}

QCoro::Task<bool> NetworkProtectionService::applyKillSwitch(bool enabled) {
    co_return co_await _core.setKillSwitchEnabled(enabled);
}

QCoro::Task<bool> NetworkProtectionService::applyDnsProtection(bool enabled) {
    co_return co_await _core.setDnsProtectionEnabled(enabled);
}

QCoro::Task<bool> NetworkProtectionService::applyDnsServers(QStringList servers) {
    co_return co_await _core.setTunDns(std::move(servers));
}

QCoro::Task<NetworkProtectionStatus> NetworkProtectionService::fetchStatus() {
    const json::Json settings = co_await _core.fetchSettings();
    NetworkProtectionStatus status;
    status.killSwitchEnabled = boolSetting(settings, "killSwitchEnabled", false);
    status.dnsProtectionEnabled = boolSetting(settings, "dnsProtectionEnabled", true);
    status.tunDnsServers = listSetting(settings, "tunDns");
    status.ipv6Blocked = co_await _hasFirewallRule(QString::fromLatin1(kIpv6BlockRule));
    status.quicBlocked = co_await _hasFirewallRule(QString::fromLatin1(kQuicBlockRule));
    co_return status;
}

QString NetworkProtectionService::firewallRuleProbeScript(const QString& displayName) {
    return QStringLiteral("$r = Get-NetFirewallRule -DisplayName \"") + displayName +
           QStringLiteral("\" -ErrorAction SilentlyContinue;if ($null -ne $r) { \"1\" } else { \"0\" }");
}

QCoro::Task<std::optional<bool>> NetworkProtectionService::_hasFirewallRule(QString displayName) {
    const ProcessOutput out = co_await _runPowerShell(firewallRuleProbeScript(displayName));
    if (out.exitCode != 0) co_return std::nullopt;
    const QString answer = out.standardOutput.trimmed();
    if (answer == QLatin1String("1")) co_return true;
    if (answer == QLatin1String("0")) co_return false;
    co_return std::nullopt;
}

// Removes every firewall rule whose display name matches "ZelkVPN*" (PowerShell's -like ignores
// case), every DNS-over-HTTPS registration, resets the IPv4 DNS servers of every named
// interface but the tunnel's own, and flushes the resolver cache.
QString NetworkProtectionService::cleanupScript() {
    static const QStringList lines{
        QStringLiteral("Get-NetFirewallRule -ErrorAction SilentlyContinue |"),
        QStringLiteral("  Where-Object { $_.DisplayName -like \"ZelkVPN*\" } |"),
        QStringLiteral("  Remove-NetFirewallRule -ErrorAction SilentlyContinue"),
        QString(),
        QStringLiteral("Get-DnsClientDohServerAddress -ErrorAction SilentlyContinue |"),
        QStringLiteral("  ForEach-Object { Remove-DnsClientDohServerAddress -ServerAddress $_.ServerAddress "
                       "-ErrorAction SilentlyContinue }"),
        QString(),
        QStringLiteral("Get-DnsClientServerAddress -AddressFamily IPv4 |"),
        QStringLiteral("  Where-Object { $_.InterfaceAlias -ne \"ZelkVPN\" -and $_.InterfaceAlias } |"),
        QStringLiteral("  ForEach-Object { Set-DnsClientServerAddress -InterfaceAlias $_.InterfaceAlias "
                       "-ResetServerAddresses -ErrorAction SilentlyContinue }"),
        QString(),
        QStringLiteral("ipconfig /flushdns"),
    };
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<bool> NetworkProtectionService::restoreConnectivity() {
    const ProcessOutput out = co_await _runPowerShell(cleanupScript());
    co_return out.exitCode == 0;
}

QCoro::Task<ProcessOutput> NetworkProtectionService::_runPowerShell(QString script) {
    co_return co_await runPowerShellScript(_powerShell, std::move(script));
}

}  // namespace zelk::app
