#include "app/services/network_journal.h"

#include <optional>
#include <utility>

#include <QDebug>

#include "app/services/no_follow_read.h"
#include "common/fs/files.h"
#include "common/fs/machine_folder.h"
#include "common/json/json.h"

namespace zelk::app {
namespace {

// The member's texts; false when it is there but not a list of texts.
bool readTexts(const json::Json& obj, std::string_view key, QStringList& out) {
    const json::Json* list = json::findMember(obj, key);
    if (list == nullptr || list->is_null()) return true;
    if (!list->is_array()) return false;
    for (const auto& item : *list) {
        if (!item.is_string()) return false;
        const QString text = QString::fromStdString(item.get<std::string>()).trimmed();
        if (!text.isEmpty()) out.append(text);
    }
    return true;
}

// Windows' names for the profiles and for the values of their settings, as the cmdlets print and
// take them (Get-NetFirewallProfile, Set-NetFirewallProfile); compared exactly, as the core does.
const QStringList kProfiles{QStringLiteral("Domain"), QStringLiteral("Private"), QStringLiteral("Public")};
const QStringList kGpoBoolean{QStringLiteral("True"), QStringLiteral("False"), QStringLiteral("NotConfigured")};
const QStringList kActions{QStringLiteral("Allow"), QStringLiteral("Block"), QStringLiteral("NotConfigured")};

// The text member's value when it is one of words; nothing otherwise.
std::optional<QString> word(const json::Json& obj, std::string_view key, const QStringList& words) {
    const json::Json* v = json::findMember(obj, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    const QString text = QString::fromStdString(v->get<std::string>());
    if (!words.contains(text, Qt::CaseSensitive)) return std::nullopt;
    return text;
}

// The journal's text; nothing when there is none or it is not to be trusted (the reason logged).
std::optional<std::string> journalText(const std::filesystem::path& path) {
    auto text = readRegularFileNoFollow(path, kNetworkJournalCap);
    if (!text) {
        qInfo().noquote() << QStringLiteral("ZelkVPN: the network journal is not read: %1")
                                 .arg(QString::fromStdString(text.error().message()));
        return std::nullopt;
    }
    return std::move(*text);
}

}  // namespace

JournalDns parseJournalDns(std::string_view text) {
    const auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return {};
    const json::Json* dns = json::findMember(*doc, "dns");
    if (dns == nullptr || !dns->is_object()) return {};
    JournalDns out;
    if (!readTexts(*dns, "tunnelServers", out.servers) || !readTexts(*dns, "dohAdded", out.dohAdded)) return {};
    if (const json::Json* adapters = json::findMember(*dns, "adapters"); adapters != nullptr && !adapters->is_null()) {
        if (!adapters->is_array()) return {};
        for (const auto& record : *adapters) {
            if (!record.is_object()) return {};
            const json::Json* alias = json::findMember(record, "alias");
            if (alias == nullptr || !alias->is_string() || alias->get<std::string>().empty()) continue;
            out.adapters.append(QString::fromStdString(alias->get<std::string>()));
        }
    }
    return out;
}

std::optional<std::filesystem::path> networkJournalPath() {
    auto folder = fs::machineFolderPath();
    if (!folder) return std::nullopt;
    return *folder / kNetworkJournalFileName;
}

QList<JournalFirewallProfile> parseJournalFirewallProfiles(std::string_view text) {
    const auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return {};
    const json::Json* killSwitch = json::findMember(*doc, "killSwitch");
    if (killSwitch == nullptr || !killSwitch->is_object()) return {};
    const json::Json* profiles = json::findMember(*killSwitch, "profiles");
    if (profiles == nullptr || !profiles->is_array()) return {};
    QList<JournalFirewallProfile> out;
    for (const auto& record : *profiles) {
        if (!record.is_object()) return {};
        const auto name = word(record, "name", kProfiles);
        const auto enabled = word(record, "enabled", kGpoBoolean);
        const auto action = word(record, "defaultOutboundAction", kActions);
        if (!name || !enabled || !action) return {};
        out.append({*name, *enabled, *action});
    }
    return out;
}

JournalDns readJournalDns(const std::filesystem::path& path) {
    const auto text = journalText(path);
    return text ? parseJournalDns(*text) : JournalDns{};
}

QList<JournalFirewallProfile> readJournalFirewallProfiles(const std::filesystem::path& path) {
    const auto text = journalText(path);
    return text ? parseJournalFirewallProfiles(*text) : QList<JournalFirewallProfile>{};
}

}  // namespace zelk::app
