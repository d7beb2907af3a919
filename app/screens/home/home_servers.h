#pragma once
// The main screen's servers and the duties behind them: loading the server list from the core
// and the custom file, the saved choice in the preferences, the country codes of the profiles,
// the TCP pings of the presets with the automatic choice and the healthy fallback before a
// connect, and what the server selector's actions and the custom server dialogs change. The
// selector draws this state and calls these actions; nothing here touches a widget.

#include <functional>
#include <map>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/models/custom_profile_entry.h"
#include "app/models/profile.h"
#include "app/screens/home/server_list.h"
#include "app/screens/home/server_pings.h"
#include "app/screens/screen_settings.h"

class QTimer;

namespace zelk::app {

class Clock;
class CoreApiService;
class CustomProfileStore;
class PreferenceStore;
struct HomeServices;

// Preference keys of the saved choice.
namespace selection_keys {
inline constexpr const char* kGroup = "server_group";
inline constexpr const char* kCountry = "server_country";
inline constexpr const char* kProfileId = "server_profile_id";
inline constexpr const char* kAuto = "server_auto";
}  // namespace selection_keys

// Only HomeServers writes it: `changed` tells of every change but a profile's figures, which
// `figuresChanged` tells of.
struct ServerState {
    // The server choice the connect uses.
    ProfilePtr selectedProfile;
    bool autoSelect = true;
    QString serverGroup = QStringLiteral("preset");
    QString selectedCountry;

    // The server list: the core's presets, the custom entries and the profiles of those that
    // resolved, the country index, the identifier saved with the choice.
    QList<ProfilePtr> presetProfiles;
    QList<ProfilePtr> customProfiles;
    QList<CustomProfileEntry> customEntries;
    QString savedProfileId;
    std::map<QString, QList<ProfilePtr>> profilesByCountry;
    QStringList countries;
    // Country codes: lookup answers by host, resolved codes by profile identifier.
    std::map<QString, QString> hostCountryCache;
    std::map<QString, QString> profileCountryCodes;
    // Pings by profile identifier (server_pings.h): last figure (-1 after a failure), the kept
    // samples, attempts and failures since the screen started, and those running now.
    PingCounts lastPingMs;
    PingSamples pingSamples;
    PingCounts pingFailures;
    PingCounts pingAttempts;
    PingsInFlight pingsInFlight;
};

class HomeServers : public QObject {
    Q_OBJECT
public:
    // An empty profile list means the core is not answering yet: the load is tried again this
    // many times, the list-retry interval apart.
    static constexpr int kEmptyListRetries = 5;

    // Made by the controller, whose child it is.
    HomeServers(const HomeServices& services, const AppEndpoints& endpoints, const AppIntervals& intervals, QObject* parent);

    // The maker's health records by server, which the automatic choice weighs; unset or null:
    // none.
    std::function<const ServerHealthMap*()> serverHealth;

    // The screen's start: the saved choice, then the list; the ping timer beside them.
    void start();
    const ServerState& state() const { return _s; }

    // The four preferences of the choice. A read fills group, country, saved identifier and the
    // automatic flag; a write stores them in the order group, country, profile, automatic, and
    // remembers the profile as the one a later load restores.
    void loadSelectionPrefs();
    void persistSelectionPrefs();

    // Reads the core's profiles and the custom file, reconciles them, restores the saved choice,
    // repairs it, then starts the country codes and the pings. An error of the core client or
    // of the custom file ends the load with nothing stored; so does an empty profile list, and
    // the load is then tried again.
    QCoro::Task<> loadServerList();
    // Attempts of a load that have ended (stored or not) so far.
    int loadsFinished() const { return _loadsFinished; }
    // The country index of the presets, with the choice repaired to lie inside the lists.
    void rebuildCountryIndex();
    QCoro::Task<> resolveCountryForProfile(ProfilePtr profile);
    // The two-letter code the country lookup gives for the host's address, else nothing.
    QCoro::Task<std::optional<QString>> fetchCountryCodeForHost(QString host);

    // Pings: every interval and after every load, one bare TCP connect per preset at a time.
    void startPingTimer();
    void scheduleProfilePings();
    void refreshProfilePings();
    QCoro::Task<> fetchPingForProfile(ProfilePtr profile);
    std::optional<double> jitterMsForProfile(const QString& id) const;
    std::optional<double> lossPctForProfile(const QString& id) const;
    // The automatic choice: the best preset server, or none.
    ProfilePtr pickOptimalProfile() const;
    // Replaces an unhealthy preset choice before a connect.
    QCoro::Task<> selectHealthyFallbackIfNeeded();

    // The profile of this id as the server list shows it (a preset, or a custom entry under its
    // entry's name); else the core's own record of it (a profile imported through the web page or
    // the API); none when neither has it. Never throws.
    QCoro::Task<std::optional<Profile>> profileForId(QString id);

    // What a connect settles: the automatic choice it picked (a preset, in its country).
    void adoptAutomaticChoice(ProfilePtr best);
    // The choice and the automatic flag set directly, without the selector's repair or the
    // preferences.
    void setChoiceDirectly(ProfilePtr profile);
    void setAutoSelectDirectly(bool on);

    // The selector's actions; each writes the preferences.
    void setAutoSelect(bool on);
    void selectGroup(const QString& group);
    void selectCountry(const QString& label);
    void selectCity(ProfilePtr profile);
    void selectCustom(ProfilePtr profile);
    // The selector was closed (the choice is written once more).
    void selectorClosed();

    // The custom server dialogs' effects, given the texts the user saved. A refused link or
    // import is told through the screen's error dialog, and gives false (the dialog may be
    // shown again with what was typed); anything else gives true.
    QCoro::Task<bool> addCustom(QString name, QString country, QString url);
    QCoro::Task<bool> editCustom(CustomProfileEntry entry, QString name, QString country, QString url);
    QCoro::Task<> deleteCustom(CustomProfileEntry entry);

signals:
    void changed();
    // A ping figure or a country code of this profile came in.
    void figuresChanged(const QString& profileId);
    // A load stored its lists.
    void listLoaded();
    // A message for the "Connection Error" dialog.
    void errorRaised(const QString& message);

private:
    QCoro::Task<bool> _loadOnce();
    void _changed();
    // The health records of the web API duties (none without them).
    const ServerHealthMap& _health() const;
    void _showError(const QString& message);
    // The link as typed, when it is one the core may import.
    static std::optional<QString> _vlessLink(const QString& typed);

    ServerState _s;
    CoreApiService& _core;
    CustomProfileStore& _customStore;
    PreferenceStore& _preferences;
    Clock& _clock;
    const QUrl _countryLookup;
    const AppIntervals _intervals;
    QTimer* _pingTimer = nullptr;
    quint64 _loadGeneration = 0;
    int _loadsFinished = 0;
};

}  // namespace zelk::app
