#include "app/services/network_journal.h"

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

JournalDns readJournalDns(const std::filesystem::path& path) {
    auto text = readRegularFileNoFollow(path, kNetworkJournalCap);
    if (!text) {
        qInfo().noquote() << QStringLiteral("ZelkVPN: the network journal is not read: %1")
                                 .arg(QString::fromStdString(text.error().message()));
        return {};
    }
    if (!*text) return {};
    return parseJournalDns(**text);
}

}  // namespace zelk::app
