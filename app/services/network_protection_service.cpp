#include "app/services/network_protection_service.h"

#include <utility>

#include <QDebug>

#include "app/models/data_error.h"
#include "common/proc/powershell.h"

namespace zelk::app {
namespace {

const char* const kIpv6BlockRule = "ZelkVPN - IPv6 - Block";
const char* const kQuicBlockRule = "ZelkVPN - QUIC - Block";

// Every firewall rule the product makes but the kill switch's: the core's DNS, IPv6 and QUIC
// rules and the two names the app itself probes for.
const char* const kProductRules[] = {
    "ZelkVPN DNS Allow UDP", "ZelkVPN DNS Allow TCP", "ZelkVPN DNS Block UDP", "ZelkVPN DNS Block TCP",
    "ZelkVPN IPv6 Block",    "ZelkVPN Block QUIC",    kIpv6BlockRule,          kQuicBlockRule,
};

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

NetworkProtectionService::NetworkProtectionService(CoreApiService& core, ProgramCommand powerShell,
                                                   std::filesystem::path journalPath)
    : _core(core), _powerShell(std::move(powerShell)), _journalPath(std::move(journalPath)) {
    if (_journalPath.empty()) _journalPath = networkJournalPath().value_or(std::filesystem::path());
}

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

// Sets each profile back as the core does ("Set-NetFirewallProfile -Profile Public -Enabled True
// -DefaultOutboundAction Allow"; the values are the cmdlets' own words, checked when the journal
// was read), removes every firewall rule whose display name matches "ZelkVPN*" (PowerShell's
// -like ignores case), every DNS-over-HTTPS registration, resets the IPv4 DNS servers of every
// named interface but the tunnel's own, and flushes the resolver cache.
QString NetworkProtectionService::cleanupScript(const QList<JournalFirewallProfile>& profiles) {
    QStringList lines;
    for (const auto& p : profiles) {
        lines.append(QStringLiteral("Set-NetFirewallProfile -Profile %1 -Enabled %2 -DefaultOutboundAction %3")
                         .arg(p.name, p.enabled, p.defaultOutboundAction));
    }
    if (!lines.isEmpty()) lines.append(QString());
    lines += QStringList{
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
    // The kill switch's block turns every firewall profile to blocking by default, which no rule
    // removal undoes, and the core's journal has its next start hold the network again: the core
    // takes down what it has itself, unless it says it holds nothing. A core that did not answer
    // was just started by the status read and may answer by now, holding the network from its
    // journal; if none answers, the disconnect costs nothing.
    try {
        const CoreApiService::Status core = co_await _core.fetchFullStatus();
        if (!core.holdsNothing()) {
            const bool released = co_await _core.disconnect();
            if (!released) qInfo().noquote() << "ZelkVPN: the core did not disconnect; cleaning up all the same";
        }
    } catch (const std::exception& e) {
        qDebug().noquote() << "Core status unreadable before the clean-up: " + QString::fromUtf8(e.what());
    }
    // Read after the core had its turn: what it put back is gone from its journal.
    const QList<JournalFirewallProfile> profiles = _journalPath.empty() ? QList<JournalFirewallProfile>{}
                                                                        : readJournalFirewallProfiles(_journalPath);
    const ProcessOutput out = co_await _runPowerShell(cleanupScript(profiles));
    co_return out.exitCode == 0;
}

namespace {

// The records of a ConvertTo-Json listing: nothing for "" or "null", one object, or an array.
std::vector<json::Json> listedRecords(const QString& text) {
    const std::string t = text.trimmed().toStdString();
    std::vector<json::Json> out;
    if (t.empty() || t == "null") return out;
    auto parsed = json::parse(t);
    if (!parsed) return out;
    if (parsed->is_object()) {
        out.push_back(*parsed);
    } else if (parsed->is_array()) {
        for (const auto& item : *parsed) {
            if (item.is_object()) out.push_back(item);
        }
    }
    return out;
}

QString textMember(const json::Json& record, const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

bool boolMember(const json::Json& record, const char* key, bool fallback) {
    const auto it = record.find(key);
    return it != record.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

QStringList listMember(const json::Json& record, const char* key) {
    QStringList out;
    const auto it = record.find(key);
    if (it == record.end()) return out;
    if (it->is_string()) out.append(QString::fromStdString(it->get<std::string>()).trimmed());
    if (!it->is_array()) return out;
    for (const auto& v : *it) {
        if (v.is_string()) out.append(QString::fromStdString(v.get<std::string>()).trimmed());
    }
    return out;
}

std::optional<QString> psQuoted(const QString& value) {
    auto quoted = proc::psQuote(value.toStdString());
    if (!quoted) return std::nullopt;
    return QString::fromStdString(*quoted);
}

}  // namespace

NetworkProtectionService::Leftovers NetworkProtectionService::findLeftovers(const QString& dnsListing,
                                                                            const QString& dohListing,
                                                                            const JournalDns& journal) {
    Leftovers out;
    // A journal that names no servers cannot tell the core's servers from a user's.
    if (!journal.servers.isEmpty()) {
        for (const auto& record : listedRecords(dnsListing)) {
            const QString alias = textMember(record, "InterfaceAlias");
            if (alias.isEmpty() || alias.compare(QLatin1String("ZelkVPN"), Qt::CaseInsensitive) == 0) continue;
            // Windows matches adapter aliases without regard to case.
            if (!journal.adapters.contains(alias, Qt::CaseInsensitive) || out.adapters.contains(alias)) continue;
            if (listMember(record, "ServerAddresses") != journal.servers) continue;
            out.adapters.append(alias);
        }
    }
    for (const auto& record : listedRecords(dohListing)) {
        const QString server = textMember(record, "ServerAddress").trimmed();
        // The core registers with automatic upgrade on and no fallback to plain DNS; one changed
        // since is someone else's now.
        if (!journal.dohAdded.contains(server) || !boolMember(record, "AutoUpgrade", false) ||
            boolMember(record, "AllowFallbackToUdp", true) || out.dohServers.contains(server)) {
            continue;
        }
        out.dohServers.append(server);
    }
    return out;
}

QString NetworkProtectionService::tidyScript(const Leftovers& leftovers) {
    // The product's rules by their exact display names (-contains compares whole names, ignoring
    // case as Windows does), never by a pattern a user's own "ZelkVPN ..." rule could match. The
    // kill switch's block is left to the core, which takes it down from its journal.
    QStringList names;
    for (const char* name : kProductRules) names.append(*psQuoted(QString::fromLatin1(name)));
    QStringList lines{
        QStringLiteral("$names = @(%1)").arg(names.join(QLatin1Char(','))),
        QStringLiteral("Get-NetFirewallRule -ErrorAction SilentlyContinue |"),
        QStringLiteral("  Where-Object { $names -contains $_.DisplayName } |"),
        QStringLiteral("  Remove-NetFirewallRule -ErrorAction SilentlyContinue"),
    };
    for (const auto& server : leftovers.dohServers) {
        if (const auto q = psQuoted(server)) {
            lines.append(QStringLiteral("Remove-DnsClientDohServerAddress -ServerAddress ") + *q +
                         QStringLiteral(" -Confirm:$false -ErrorAction SilentlyContinue"));
        }
    }
    for (const auto& alias : leftovers.adapters) {
        if (const auto q = psQuoted(alias)) {
            lines.append(QStringLiteral("Set-DnsClientServerAddress -InterfaceAlias ") + *q +
                         QStringLiteral(" -ResetServerAddresses -ErrorAction SilentlyContinue"));
        }
    }
    lines.append(QStringLiteral("ipconfig /flushdns"));
    return lines.join(QLatin1Char('\n'));
}

QCoro::Task<bool> NetworkProtectionService::tidyAfterProduct(JournalDns journal) {
    const ProcessOutput dns = co_await _runPowerShell(QStringLiteral(
        "Get-DnsClientServerAddress -AddressFamily IPv4 | Select-Object InterfaceAlias,ServerAddresses | ConvertTo-Json"));
    const ProcessOutput doh = co_await _runPowerShell(
        QStringLiteral("Get-DnsClientDohServerAddress -ErrorAction SilentlyContinue | Select-Object "
                       "ServerAddress,AllowFallbackToUdp,AutoUpgrade | ConvertTo-Json"));
    // Without the listings nothing is known to be the product's: only its rules go.
    const Leftovers leftovers = findLeftovers(dns.exitCode == 0 ? dns.standardOutput : QString(),
                                              doh.exitCode == 0 ? doh.standardOutput : QString(), journal);
    const ProcessOutput out = co_await _runPowerShell(tidyScript(leftovers));
    co_return dns.exitCode == 0 && doh.exitCode == 0 && out.exitCode == 0;
}

QCoro::Task<ProcessOutput> NetworkProtectionService::_runPowerShell(QString script) {
    co_return co_await runPowerShellScript(_powerShell, std::move(script));
}

}  // namespace zelk::app
