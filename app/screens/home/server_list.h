#pragma once
// The server list of the main screen as plain logic: the core's profiles reconciled with the
// user's custom entries, the country index with the rules that keep the selection inside it,
// and the texts the server choice is shown with (country labels, server keys, country codes,
// flags, ping figures). No widgets and no services: the screen hands in what it read and the
// calls it wants made.

#include <functional>
#include <map>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/models/custom_profile_entry.h"
#include "app/models/profile.h"
#include "app/screens/home/telemetry_records.h"
#include "common/json/json.h"

namespace zelk::app {

inline constexpr const char* kPresetGroup = "preset";
inline constexpr const char* kCustomGroup = "custom";

// Records of the maker's web API (server health, server metrics) as it answered them, each a
// JSON object, held by server key (their "server_name", telemetry::indexByServerName); the
// key of a profile is telemetry::serverKey.
using ServerRecordMap = telemetry::RecordsByServer;
using ServerHealthMap = ServerRecordMap;

// A member of a record in its text form (a text as it is, anything else as JSON); nothing when
// the record is not an object or the member is absent or null.
std::optional<QString> recordText(const json::Json& record, const char* member);

// "Custom" for a user's own profile; else its trimmed country, "Unknown" when empty.
QString countryLabel(const Profile& p);
// "NL" or "DE" when the name says so (trimmed, any case), else nothing.
std::optional<QString> countryCodeFromName(const QString& text);
// The two regional-indicator symbols of a two-letter code (any case); "??" for anything else.
QString flagEmoji(const std::optional<QString>& code);
// A city menu's ping figure: "..." before the first result, "timeout" after a failed one,
// else "<n> ms".
QString pingText(std::optional<int> lastPingMs);
// The text of the server card.
QString selectionLabel(bool autoSelect, const ProfilePtr& selected);
// How the server card names one server ("Custom: " and its name, country and city, ...).
QString serverLabel(const Profile& p);

// How a custom entry is shown: identifier, city, address, port and tags of its core profile;
// the entry's name and country when set, else the core profile's; source "user".
ProfilePtr displayProfile(const CustomProfileEntry& entry, const Profile& core);
// The first profile with this identifier, presets first; none for an empty one.
ProfilePtr findProfileById(const QString& id, const QList<ProfilePtr>& presets, const QList<ProfilePtr>& custom);
// Whether the list holds this very record.
bool holdsRecord(const QList<ProfilePtr>& list, const ProfilePtr& p);

// The profiles the core listed, split and reconciled with the custom entries.
struct ServerList {
    QList<ProfilePtr> presetProfiles;         // not the user's own, in the core's order
    QList<ProfilePtr> customProfiles;         // one display profile per entry that resolved, in entry order
    QList<CustomProfileEntry> customEntries;  // every entry, resolved or not
    bool entriesChanged = false;              // the custom file must be written
};

using ProfileImporter = std::function<QCoro::Task<std::optional<Profile>>(QString url, std::optional<QString> name,
                                                                          std::optional<QString> country)>;
// Makes a new entry as the custom store does (new id, trimmed texts, created now).
using EntryMaker = std::function<CustomProfileEntry(QString url, QString name, QString country, QString coreId)>;

// Adopts the core's user profiles that no entry names, imports again the entries whose core
// profile is gone (one after another) and shows the entries that resolve. An empty profile list
// means the core is not answering yet (it always holds the presets): the entries are then taken
// as they are, with nothing adopted or imported. What `import` throws reaches the caller.
QCoro::Task<ServerList> reconcileServerList(QList<Profile> coreProfiles, QList<CustomProfileEntry> entries,
                                            ProfileImporter import, EntryMaker makeEntry);

// The choice the selector shows and the connect uses.
struct ServerSelection {
    QString group = QString::fromLatin1(kPresetGroup);
    QString country;
    ProfilePtr selected;
    bool autoSelect = true;
};

struct CountryIndex {
    // Country label -> its presets ordered by city name (code units; ties keep list order).
    std::map<QString, QList<ProfilePtr>> profilesByCountry;
    QStringList countries;  // the labels, sorted by code units

    QList<ProfilePtr> citiesOf(const QString& country) const;
};

// Builds the index of the presets and repairs the selection so that it lies inside the lists:
// a known group ("custom" only while there are custom profiles), a country of the index (or
// none), and a selection that is one of the records of the country or of the custom list.
CountryIndex rebuildCountryIndex(const QList<ProfilePtr>& presets, const QList<ProfilePtr>& custom,
                                 ServerSelection& selection);

// The height limit of a drop-down menu whose field's bottom edge lies at `fieldBottom` in a
// window `windowHeight` high: 260, or the room below (less 16) kept within 160..260 when that
// room is 220 or less.
int menuHeightLimit(int windowHeight, int fieldBottom);

}  // namespace zelk::app
