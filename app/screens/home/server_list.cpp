#include "app/screens/home/server_list.h"

#include <algorithm>
#include <set>
#include <utility>

namespace zelk::app {
namespace {

// Unicode puts the regional indicator symbols A..Z at U+1F1E6..U+1F1FF.
constexpr char32_t kRegionalIndicatorOffset = 127397;

std::optional<QString> nonEmpty(const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); }

}  // namespace

std::optional<QString> recordText(const json::Json& record, const char* member) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(member);
    if (it == record.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

QString countryLabel(const Profile& p) {
    if (p.isUserSource()) return QStringLiteral("Custom");
    const QString country = p.country.trimmed();
    return country.isEmpty() ? QStringLiteral("Unknown") : country;
}

std::optional<QString> countryCodeFromName(const QString& text) {
    const QString t = text.trimmed().toLower();
    if (t.contains(QLatin1String("netherlands")) || t.contains(QLatin1String("amsterdam")) || t == QLatin1String("nl"))
        return QStringLiteral("NL");
    if (t.contains(QLatin1String("germany")) || t.contains(QLatin1String("frankfurt")) || t == QLatin1String("de"))
        return QStringLiteral("DE");
    return std::nullopt;
}

QString flagEmoji(const std::optional<QString>& code) {
    const QString unknown = QStringLiteral("??");
    if (!code || code->size() != 2) return unknown;
    const QString upper = code->toUpper();
    char32_t symbols[2];
    for (int i = 0; i < 2; ++i) {
        const QChar c = upper.at(i);
        if (c < QLatin1Char('A') || c > QLatin1Char('Z')) return unknown;
        symbols[i] = char32_t(c.unicode()) + kRegionalIndicatorOffset;
    }
    return QString::fromUcs4(symbols, 2);
}

QString pingText(std::optional<int> lastPingMs) {
    if (!lastPingMs) return QStringLiteral("...");
    if (*lastPingMs < 0) return QStringLiteral("timeout");
    return QString::number(*lastPingMs) + QStringLiteral(" ms");
}

QString selectionLabel(bool autoSelect, const ProfilePtr& selected) {
    if (autoSelect) return QStringLiteral("Automatic optimal");
    if (!selected) return QStringLiteral("Select server");
    return serverLabel(*selected);
}

QString serverLabel(const Profile& p) {
    if (p.isUserSource()) return QStringLiteral("Custom: ") + (p.name.isEmpty() ? p.cityName() : p.name);
    const QString country = p.country.trimmed();
    if (!country.isEmpty() && !p.city.trimmed().isEmpty()) return country + QStringLiteral(" / ") + p.cityName();
    if (!country.isEmpty()) return country;
    return p.displayName();
}

ProfilePtr displayProfile(const CustomProfileEntry& entry, const Profile& core) {
    return std::make_shared<const Profile>(core.id, entry.name.isEmpty() ? core.name : entry.name,
                                           entry.country.isEmpty() ? core.country : entry.country, core.city, core.address,
                                           core.port, core.tags, QStringLiteral("user"));
}

ProfilePtr findProfileById(const QString& id, const QList<ProfilePtr>& presets, const QList<ProfilePtr>& custom) {
    if (id.isEmpty()) return nullptr;
    for (const QList<ProfilePtr>* list : {&presets, &custom})
        for (const ProfilePtr& p : *list)
            if (p->id == id) return p;
    return nullptr;
}

bool holdsRecord(const QList<ProfilePtr>& list, const ProfilePtr& p) {
    return p && std::any_of(list.begin(), list.end(), [&](const ProfilePtr& q) { return q == p; });
}

QCoro::Task<ServerList> reconcileServerList(QList<Profile> coreProfiles, QList<CustomProfileEntry> entries,
                                            ProfileImporter import, EntryMaker makeEntry) {
    ServerList out;
    if (coreProfiles.isEmpty()) {
        out.customEntries = std::move(entries);
        co_return out;
    }
    QList<const Profile*> userProfiles;
    for (const Profile& p : std::as_const(coreProfiles)) {
        if (p.isUserSource()) userProfiles.append(&p);
        else out.presetProfiles.append(std::make_shared<const Profile>(p));
    }

    // Profiles imported outside the custom dialogs (the configuration screen, the core's own
    // page) become entries without a link.
    std::set<QString> named;
    for (const CustomProfileEntry& e : entries)
        if (!e.coreId.isEmpty()) named.insert(e.coreId);
    for (const Profile* p : userProfiles) {
        if (named.count(p->id)) continue;
        named.insert(p->id);
        entries.append(makeEntry(QString(), p->name.trimmed(), p->country.trimmed(), p->id));
        out.entriesChanged = true;
    }

    std::map<QString, const Profile*> userById;
    for (const Profile* p : userProfiles) userById[p->id] = p;

    for (qsizetype i = 0; i < entries.size(); ++i) {
        const CustomProfileEntry entry = entries[i];
        std::optional<Profile> core;
        if (!entry.coreId.isEmpty())
            if (const auto it = userById.find(entry.coreId); it != userById.end()) core = *it->second;
        if (!core && !entry.url.isEmpty()) {
            // The core lost this profile (its store was reset): the entry's link brings it back.
            const std::optional<QString> name = nonEmpty(entry.name);
            const std::optional<QString> country = nonEmpty(entry.country);
            QCoro::Task<std::optional<Profile>> imported = import(entry.url, name, country);
            core = co_await imported;
            if (core) {
                entries[i] = entry.copyWith(core->id, entry.country.isEmpty() ? core->country : entry.country,
                                            entry.name.isEmpty() ? core->name : entry.name);
                out.entriesChanged = true;
            }
        }
        if (core) out.customProfiles.append(displayProfile(entries[i], *core));
    }
    out.customEntries = std::move(entries);
    co_return out;
}

QList<ProfilePtr> CountryIndex::citiesOf(const QString& country) const {
    const auto it = profilesByCountry.find(country);
    return it == profilesByCountry.end() ? QList<ProfilePtr>() : it->second;
}

CountryIndex rebuildCountryIndex(const QList<ProfilePtr>& presets, const QList<ProfilePtr>& custom,
                                 ServerSelection& selection) {
    CountryIndex index;
    if (presets.isEmpty()) {
        selection.country.clear();
        selection.selected = nullptr;
        return index;
    }
    for (const ProfilePtr& p : presets) index.profilesByCountry[countryLabel(*p)].append(p);
    for (auto& [label, cities] : index.profilesByCountry) {
        std::stable_sort(cities.begin(), cities.end(),
                         [](const ProfilePtr& a, const ProfilePtr& b) { return a->cityName() < b->cityName(); });
        index.countries.append(label);
    }

    if (selection.group != QLatin1String(kPresetGroup) && selection.group != QLatin1String(kCustomGroup))
        selection.group = QString::fromLatin1(kPresetGroup);
    if (selection.group == QLatin1String(kCustomGroup) && custom.isEmpty())
        selection.group = QString::fromLatin1(kPresetGroup);

    if (selection.country.isEmpty() || !index.profilesByCountry.count(selection.country))
        selection.country = selection.autoSelect ? index.countries.first() : QString();
    const QList<ProfilePtr> cities = index.citiesOf(selection.country);

    if (selection.group == QLatin1String(kCustomGroup)) {
        if (!holdsRecord(custom, selection.selected)) selection.selected = custom.first();
    } else if (!holdsRecord(cities, selection.selected)) {
        const bool pick = (selection.autoSelect || !selection.country.isEmpty()) && !cities.isEmpty();
        selection.selected = pick ? cities.first() : nullptr;
    }
    return index;
}

int menuHeightLimit(int windowHeight, int fieldBottom) {
    const int below = windowHeight - fieldBottom - 16;
    if (below > 220) return 260;
    return std::clamp(below, 160, 260);
}

}  // namespace zelk::app
