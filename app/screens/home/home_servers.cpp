/*
 * Keeps the main screen's server state and carries out the duties behind it. These are the saved
 * choice in the preference store, the server list from the core and the custom profile store,
 * country codes and TCP pings fetched in the background, and the selector's and custom dialogs'
 * actions. Every change lands in the one ServerState and is told through changed, or through
 * figuresChanged for one profile's figures. Each coroutine holds a guarded pointer to this object
 * and stops after an await once the object is gone, so a late answer writes nothing.
 */
#include "app/screens/home/home_servers.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include "app/screens/home/home_controller.h"
#include "app/screens/home/server_probes.h"
#include "app/services/background.h"
#include "app/services/clock.h"
#include "app/services/core_api_service.h"
#include "app/services/custom_profile_store.h"
#include "app/services/stores.h"

namespace zelk::app {
namespace {

// Preference keys are Latin-1 literals; this turns them into the store's QString keys.
QString key(const char* k) { return QString::fromLatin1(k); }

// Turns an empty text into no value, so the core import is given no name or country instead of an
// empty one.
std::optional<QString> nonEmpty(const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<QString>(s); }

// The failure only goes to the debug log; callers carry on with the state they had.
void logFailure(const char* what, const std::exception& e) {
    qDebug().noquote() << QString::fromLatin1(what) + QString::fromUtf8(e.what());
}

}  // namespace

HomeServers::HomeServers(const HomeServices& services, const AppEndpoints& endpoints, const AppIntervals& intervals,
                         QObject* parent)
    : QObject(parent),
      _core(services.core),
      _customStore(services.customStore),
      _preferences(services.preferences),
      _clock(services.clock),
      _countryLookup(endpoints.countryLookup),
      _intervals(intervals) {}

void HomeServers::_changed() { emit changed(); }

// Gives the map the serverHealth callback returns, or a shared empty map when the callback is
// unset or returns null, so callers always get a reference.
const ServerHealthMap& HomeServers::_health() const {
    static const ServerHealthMap none;
    const ServerHealthMap* health = serverHealth ? serverHealth() : nullptr;
    return health ? *health : none;
}

void HomeServers::_showError(const QString& message) { emit errorRaised(message); }

// The preferences are read before the list load starts, so the load's restore can find
// savedProfileId. The ping timer starts without waiting for the load.
void HomeServers::start() {
    loadSelectionPrefs();
    startInBackground(loadServerList(), QStringLiteral("Server list load failed: "));
    startPingTimer();
}

void HomeServers::loadSelectionPrefs() {
    // A store error keeps whatever was read before it, and changed is still emitted so the view
    // draws the current fields.
    try {
        // Missing keys fall back: the group to the preset group, the country and saved id to
        // empty, and automatic to on.
        _s.serverGroup = _preferences.getString(key(selection_keys::kGroup)).value_or(QString::fromLatin1(kPresetGroup));
        _s.selectedCountry = _preferences.getString(key(selection_keys::kCountry)).value_or(QString());
        _s.savedProfileId = _preferences.getString(key(selection_keys::kProfileId)).value_or(QString());
        _s.autoSelect = _preferences.getBool(key(selection_keys::kAuto)).value_or(true);
    } catch (const StoreError& e) {
        logFailure("Failed to read the server choice: ", e);
    }
    _changed();
}

void HomeServers::persistSelectionPrefs() {
    // With no profile chosen, an empty id is stored.
    const QString profileId = _s.selectedProfile ? _s.selectedProfile->id : QString();
    // The next load (after an import, say) restores this choice, not the one read at start.
    _s.savedProfileId = profileId;
    // A failed write is only logged. savedProfileId is already updated, so a later load in this
    // run still restores the current choice.
    try {
        _preferences.setString(key(selection_keys::kGroup), _s.serverGroup);
        _preferences.setString(key(selection_keys::kCountry), _s.selectedCountry);
        _preferences.setString(key(selection_keys::kProfileId), profileId);
        _preferences.setBool(key(selection_keys::kAuto), _s.autoSelect);
    } catch (const StoreError& e) {
        logFailure("Failed to save the server choice: ", e);
    }
}

QCoro::Task<> HomeServers::loadServerList() {
    const QPointer<HomeServers> self(this);
    // Each call takes a new generation. A retry loop whose generation is no longer the latest
    // stops after its sleep, so only the newest load keeps retrying.
    const quint64 generation = ++_loadGeneration;
    Clock& clock = _clock;
    // With kEmptyListRetries at 5, attempts 0 to 5 run: at most six loads with five sleeps between
    // them.
    for (int attempt = 0;; ++attempt) {
        const bool coreAnswered = co_await _loadOnce();
        if (!self || coreAnswered || attempt >= kEmptyListRetries) co_return;
        // The core started for this load needs a moment; a newer load takes over the retries.
        co_await clock.sleep(_intervals.serverListRetry);
        if (!self || generation != _loadGeneration) co_return;
    }
}

// One load; gives whether the core listed any profile.
QCoro::Task<bool> HomeServers::_loadOnce() {
    const QPointer<HomeServers> self(this);
    // Nothing is written to the state before the lists are stored, so an exception from this or a
    // later await leaves the state untouched.
    const QList<Profile> profiles = co_await _core.fetchProfiles();
    if (!self) co_return false;
    if (profiles.isEmpty()) {
        // The core always lists its presets: no profiles means it is not answering yet (the
        // client may just have started it). Like a load that failed, this one stores and writes
        // nothing; the lists and the choice stay as they were.
        ++_loadsFinished;
        co_return false;
    }
    // reconcileServerList gets the core import and the store's entry maker as callbacks, which
    // capture these service pointers rather than this object.
    CustomProfileStore* store = &_customStore;
    QList<CustomProfileEntry> entries = co_await store->load();
    if (!self) co_return false;
    CoreApiService* api = &_core;
    ProfileImporter import = [api](QString url, std::optional<QString> name, std::optional<QString> country) {
        return api->importVless(std::move(url), std::move(name), std::move(country));
    };
    EntryMaker make = [store](QString url, QString name, QString country, QString coreId) {
        return store->create(url, name, country, coreId);
    };
    ServerList list = co_await reconcileServerList(profiles, std::move(entries), std::move(import), std::move(make));
    if (!self) co_return false;
    // The custom file is written only when reconciling changed the entries, and before the state
    // is touched. If the object goes during the save, nothing is stored.
    if (list.entriesChanged) {
        co_await store->save(list.customEntries);
        if (!self) co_return false;
    }

    // The saved profile is looked up in the new lists before they are moved into the state. A
    // found custom profile switches the group to custom. When nothing is found, the old choice
    // stays for rebuildCountryIndex to repair.
    const ProfilePtr found = findProfileById(_s.savedProfileId, list.presetProfiles, list.customProfiles);
    _s.presetProfiles = std::move(list.presetProfiles);
    _s.customProfiles = std::move(list.customProfiles);
    _s.customEntries = std::move(list.customEntries);
    if (found) {
        _s.selectedProfile = found;
        if (found->isUserSource()) _s.serverGroup = QString::fromLatin1(kCustomGroup);
        _s.selectedCountry = countryLabel(*found);
    }
    // Repairs the choice against the new lists and emits changed before the finished count rises
    // and listLoaded fires.
    rebuildCountryIndex();
    ++_loadsFinished;
    // The lookups iterate a copy of both lists, not the state itself.
    const QList<ProfilePtr> resolved = _s.presetProfiles + _s.customProfiles;
    for (const ProfilePtr& p : resolved)
        startInBackground(resolveCountryForProfile(p), QStringLiteral("Country lookup failed: "));
    // Pings the presets at once instead of waiting for the timer's next tick.
    scheduleProfilePings();
    emit listLoaded();
    co_return true;
}

void HomeServers::rebuildCountryIndex() {
    // The free function may change group, country and selected profile to fit the lists; all three
    // are copied back from the selection afterwards.
    ServerSelection selection{_s.serverGroup, _s.selectedCountry, _s.selectedProfile, _s.autoSelect};
    CountryIndex index = zelk::app::rebuildCountryIndex(_s.presetProfiles, _s.customProfiles, selection);
    _s.profilesByCountry = std::move(index.profilesByCountry);
    _s.countries = std::move(index.countries);
    _s.serverGroup = selection.group;
    _s.selectedCountry = selection.country;
    _s.selectedProfile = selection.selected;
    _changed();
}

// The country text, else the name, else "Unknown" is first matched by name. Only when that gives
// nothing is the host's address looked up over the network.
QCoro::Task<> HomeServers::resolveCountryForProfile(ProfilePtr profile) {
    if (!profile || profile->id.isEmpty()) co_return;
    const QPointer<HomeServers> self(this);
    const QString text = !profile->country.isEmpty() ? profile->country
                         : !profile->name.isEmpty()  ? profile->name
                                                     : QStringLiteral("Unknown");
    // A name match writes the code without any await, so it lands before this call first returns.
    if (const std::optional<QString> code = countryCodeFromName(text)) {
        _s.profileCountryCodes[profile->id] = *code;
        emit figuresChanged(profile->id);
        co_return;
    }
    // A profile without an address gets no code.
    const QString host = profile->address.trimmed();
    if (host.isEmpty()) co_return;
    const std::optional<QString> code = co_await fetchCountryCodeForHost(host);
    if (!self || !code) co_return;
    _s.profileCountryCodes[profile->id] = *code;
    emit figuresChanged(profile->id);
}

QCoro::Task<std::optional<QString>> HomeServers::fetchCountryCodeForHost(QString host) {
    // A cache hit needs no network. Only successful answers are cached, so a host that failed is
    // looked up again next time.
    if (const auto it = _s.hostCountryCache.find(host); it != _s.hostCountryCache.end()) co_return it->second;
    const QPointer<HomeServers> self(this);
    const auto limit = _intervals.countryLookupLimit;
    const QUrl service = _countryLookup;
    // An address literal skips name resolution; otherwise the first resolved address is used,
    // under the same time limit as the lookup.
    std::optional<QString> address = addressLiteral(host);
    if (!address) {
        address = co_await resolveFirstAddress(host, limit);
        if (!self || !address) co_return std::nullopt;
    }
    const std::optional<QString> code = co_await lookupCountryCode(service, *address, limit);
    if (!self || !code) co_return std::nullopt;
    _s.hostCountryCache[host] = *code;
    co_return code;
}

void HomeServers::startPingTimer() {
    // Deleting the earlier timer first makes a second call replace the timer rather than add one.
    delete _pingTimer;
    _pingTimer = new QTimer(this);
    _pingTimer->setInterval(_intervals.serverPings);
    connect(_pingTimer, &QTimer::timeout, this, &HomeServers::refreshProfilePings);
    _pingTimer->start();
}

void HomeServers::scheduleProfilePings() {
    // Without presets there is nothing to ping.
    if (!_s.presetProfiles.isEmpty()) refreshProfilePings();
}

void HomeServers::refreshProfilePings() {
    // Iterates a copy, so pings started here are unaffected if a load replaces the list meanwhile.
    const QList<ProfilePtr> presets = _s.presetProfiles;
    for (const ProfilePtr& p : presets) startInBackground(fetchPingForProfile(p), QStringLiteral("Server ping failed: "));
}

QCoro::Task<> HomeServers::fetchPingForProfile(ProfilePtr profile) {
    const QString id = profile->id;
    // One ping per profile at a time. A profile already in flight, or with no port or address, is
    // skipped. The id is inserted before the await and erased after it, so overlapping timer ticks
    // do not stack connects.
    if (_s.pingsInFlight.count(id) || profile->port == 0 || profile->address.isEmpty()) co_return;
    const QPointer<HomeServers> self(this);
    _s.pingsInFlight.insert(id);
    QElapsedTimer stopwatch;
    stopwatch.start();
    const bool connected = co_await tcpConnects(profile->address, profile->port, _intervals.pingConnectLimit);
    // Read right after the connect and before the guard check, so the figure covers only the
    // connect.
    const qint64 elapsed = stopwatch.elapsed();
    if (!self) co_return;
    if (connected) {
        const int ms = clampPingMs(elapsed);
        _s.lastPingMs[id] = ms;
        recordPingSample(_s.pingSamples, _s.pingAttempts, id, ms);
    } else {
        // -1 marks a failed ping in lastPingMs; the usage report treats it as no latency.
        _s.lastPingMs[id] = -1;
        recordPingFailure(_s.pingAttempts, _s.pingFailures, id);
    }
    _s.pingsInFlight.erase(id);
    emit figuresChanged(id);
}

std::optional<double> HomeServers::jitterMsForProfile(const QString& id) const { return jitterMs(_s.pingSamples, id); }

std::optional<double> HomeServers::lossPctForProfile(const QString& id) const {
    return lossPct(_s.pingAttempts, _s.pingFailures, id);
}

ProfilePtr HomeServers::pickOptimalProfile() const {
    return zelk::app::pickOptimalProfile(_s.presetProfiles, _health(), _s.lastPingMs);
}

QCoro::Task<> HomeServers::selectHealthyFallbackIfNeeded() {
    // healthyFallback decides from the group, the current choice, the presets and the health
    // records; no answer keeps the choice. The replacement is not written to the preferences.
    const ProfilePtr healthy = healthyFallback(_s.serverGroup, _s.selectedProfile, _s.presetProfiles, _health());
    if (!healthy) co_return;
    _s.selectedProfile = healthy;
    _changed();
    startInBackground(resolveCountryForProfile(healthy), QStringLiteral("Country lookup failed: "));
}

QCoro::Task<std::optional<Profile>> HomeServers::profileForId(QString id) {
    // Listed profiles come first, so a custom entry keeps its entry's name. A failure of the core
    // query is logged and gives none.
    if (const ProfilePtr listed = findProfileById(id, _s.presetProfiles, _s.customProfiles)) co_return *listed;
    QList<Profile> profiles;
    try {
        profiles = co_await _core.fetchProfiles();
    } catch (const std::exception& e) {
        logFailure("Failed to read the core's profiles: ", e);
    }
    for (const Profile& p : profiles)
        if (p.id == id) co_return p;
    co_return std::nullopt;
}

// A null pick keeps the current choice. The country label is read before best is moved into the
// state.
void HomeServers::adoptAutomaticChoice(ProfilePtr best) {
    if (!best) return;
    _s.selectedCountry = countryLabel(*best);
    _s.selectedProfile = std::move(best);
    _s.serverGroup = QString::fromLatin1(kPresetGroup);
    _changed();
}

// Neither this nor the next setter repairs the choice or writes the preferences.
void HomeServers::setChoiceDirectly(ProfilePtr profile) {
    _s.selectedProfile = std::move(profile);
    _changed();
}

void HomeServers::setAutoSelectDirectly(bool on) {
    _s.autoSelect = on;
    // Turning automatic on forces the preset group; turning it off leaves the group as it is.
    if (on) _s.serverGroup = QString::fromLatin1(kPresetGroup);
    _changed();
}

void HomeServers::setAutoSelect(bool on) {
    _s.autoSelect = on;
    if (on) _s.serverGroup = QString::fromLatin1(kPresetGroup);
    rebuildCountryIndex();
    persistSelectionPrefs();
}

void HomeServers::selectGroup(const QString& group) {
    // Picking the current group again does nothing, so the choice is not cleared.
    if (group == _s.serverGroup) return;
    _s.serverGroup = group;
    // A new group or country clears the profile and turns automatic off; rebuildCountryIndex then
    // repairs the choice to fit the lists.
    _s.selectedProfile = nullptr;
    _s.autoSelect = false;
    rebuildCountryIndex();
    persistSelectionPrefs();
}

void HomeServers::selectCountry(const QString& label) {
    _s.selectedCountry = label;
    _s.selectedProfile = nullptr;
    _s.autoSelect = false;
    rebuildCountryIndex();
    persistSelectionPrefs();
}

void HomeServers::selectCity(ProfilePtr profile) {
    // A city pick changes neither group nor country and skips the index rebuild. Its country code
    // is fetched in the background.
    _s.selectedProfile = profile;
    _s.autoSelect = false;
    _changed();
    startInBackground(resolveCountryForProfile(profile), QStringLiteral("Country lookup failed: "));
    persistSelectionPrefs();
}

void HomeServers::selectCustom(ProfilePtr profile) {
    _s.selectedProfile = std::move(profile);
    _s.autoSelect = false;
    _changed();
    persistSelectionPrefs();
}

// Writes the choice once more, including picks the selector made through the direct setters.
void HomeServers::selectorClosed() { persistSelectionPrefs(); }

std::optional<QString> HomeServers::_vlessLink(const QString& typed) {
    const QString link = typed.trimmed();
    if (link.isEmpty() || !link.startsWith(QLatin1String("vless://"))) return std::nullopt;
    return link;
}

QCoro::Task<bool> HomeServers::addCustom(QString name, QString country, QString url) {
    const QPointer<HomeServers> self(this);
    const std::optional<QString> link = _vlessLink(url);
    if (!link) {
        _showError(QStringLiteral("Please enter a valid VLESS URL."));
        co_return false;
    }
    name = name.trimmed();
    country = country.trimmed();
    const std::optional<QString> givenName = nonEmpty(name);
    const std::optional<QString> givenCountry = nonEmpty(country);
    // The core is given no name or country when the user left them empty, while the store entry
    // keeps the trimmed texts either way.
    QCoro::Task<std::optional<Profile>> importing = _core.importVless(*link, givenName, givenCountry);
    const std::optional<Profile> imported = co_await importing;
    // A gone object gives true, so the dialog is not offered again.
    if (!self) co_return true;
    if (!imported) {
        _showError(QStringLiteral("Failed to import VLESS URL to core."));
        co_return false;
    }
    const CustomProfileEntry entry = _customStore.create(*link, name, country, imported->id);
    // The list is changed on a copy, and the state is replaced only after the save has returned.
    QList<CustomProfileEntry> entries = _s.customEntries;
    entries.append(entry);
    co_await _customStore.save(entries);
    if (!self) co_return true;
    const ProfilePtr shown = displayProfile(entry, *imported);
    _s.customEntries = std::move(entries);
    _s.customProfiles.append(shown);
    _s.selectedProfile = shown;
    _s.serverGroup = QString::fromLatin1(kCustomGroup);
    _s.autoSelect = false;
    _changed();
    persistSelectionPrefs();
    co_return true;
}

QCoro::Task<bool> HomeServers::editCustom(CustomProfileEntry entry, QString name, QString country, QString url) {
    const QPointer<HomeServers> self(this);
    const std::optional<QString> link = _vlessLink(url);
    if (!link) {
        _showError(QStringLiteral("Please enter a valid VLESS URL."));
        co_return false;
    }
    name = name.trimmed();
    country = country.trimmed();
    Profile core;
    // With the same link and a known core id, the core profile stays. Its record comes from the
    // shown list; otherwise one is built from the entry with no address, port 0 and the user
    // source.
    if (*link == entry.url && !entry.coreId.isEmpty()) {
        // The same link: the core profile stands, only the app's name and country change.
        const ProfilePtr listed = findProfileById(entry.coreId, {}, _s.customProfiles);
        core = listed
                   ? *listed
                   : Profile(entry.coreId, entry.name, entry.country, QString(), QString(), 0, {}, QStringLiteral("user"));
    } else {
        const std::optional<QString> givenName = nonEmpty(name);
        const std::optional<QString> givenCountry = nonEmpty(country);
        QCoro::Task<std::optional<Profile>> importing = _core.importVless(*link, givenName, givenCountry);
        const std::optional<Profile> imported = co_await importing;
        if (!self) co_return true;
        if (!imported) {
            _showError(QStringLiteral("Failed to import VLESS URL to core."));
            co_return false;
        }
        core = *imported;
        // A new link is imported first, and the old core profile is deleted only after that import
        // succeeded. A refused import leaves the old server as it was.
        if (!entry.coreId.isEmpty() && entry.coreId != core.id) {
            co_await _core.deleteProfile(entry.coreId);
            if (!self) co_return true;
        }
    }
    // The entry keeps its own id and takes the core id, country, name and link.
    const CustomProfileEntry updated = entry.copyWith(core.id, country, name, *link);
    QList<CustomProfileEntry> entries = _s.customEntries;
    // Entries match by entry id, since the core id may just have changed.
    for (CustomProfileEntry& e : entries)
        if (e.id == entry.id) e = updated;
    co_await _customStore.save(entries);
    if (!self) co_return true;

    const ProfilePtr shown = displayProfile(updated, core);
    QList<ProfilePtr> custom;
    // The old shown profile is dropped by its old core id and the new one appended, so an edited
    // server moves to the end of the custom list.
    for (const ProfilePtr& p : std::as_const(_s.customProfiles))
        if (p->id != entry.coreId) custom.append(p);
    custom.append(shown);
    // The edited server stays the choice: its old record is gone from the list, and under a new
    // link its old core profile was just deleted.
    const bool wasSelected = _s.selectedProfile && _s.selectedProfile->isUserSource() && !entry.coreId.isEmpty() &&
                             _s.selectedProfile->id == entry.coreId;
    _s.customEntries = std::move(entries);
    _s.customProfiles = std::move(custom);
    if (wasSelected) _s.selectedProfile = shown;
    _changed();
    persistSelectionPrefs();
    co_return true;
}

QCoro::Task<> HomeServers::deleteCustom(CustomProfileEntry entry) {
    const QPointer<HomeServers> self(this);
    // The core profile goes first. If the object goes meanwhile, the file still holds the entry.
    if (!entry.coreId.isEmpty()) {
        co_await _core.deleteProfile(entry.coreId);
        if (!self) co_return;
    }
    QList<CustomProfileEntry> entries = _s.customEntries;
    // Entries are removed by entry id and shown profiles by core id, so an entry without a core id
    // only leaves the file.
    entries.removeIf([&](const CustomProfileEntry& e) { return e.id == entry.id; });
    co_await _customStore.save(entries);
    if (!self) co_return;
    _s.customEntries = std::move(entries);
    if (!entry.coreId.isEmpty()) {
        _s.customProfiles.removeIf([&](const ProfilePtr& p) { return p->id == entry.coreId; });
        // Deleting the chosen server clears the choice; rebuildCountryIndex then repairs it, and
        // the preferences store the result.
        if (_s.selectedProfile && _s.selectedProfile->id == entry.coreId) _s.selectedProfile = nullptr;
    }
    rebuildCountryIndex();
    persistSelectionPrefs();
}

}  // namespace zelk::app
