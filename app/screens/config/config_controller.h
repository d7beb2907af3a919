#pragma once
// The configuration screen's state and the work behind it: importing a server from a share link
// (or from the manual-entry values through the link writer), the kill switch, DNS protection and
// start-with-Windows switches, the tunnel DNS choice, and the manual update check with its
// hand-over to the updater. Every change is sent the moment the user makes it. The view draws
// this state and shows the messages and dialogs this object asks for; nothing here touches a
// widget.

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/models/message_kind.h"
#include "app/services/update_service.h"

namespace zelk::app {

class AutostartManager;
class CoreApiService;

struct ConfigState {
    // The link field, and the error its check shows under it (empty: none).
    QString vlessUrl;
    QString vlessUrlError;

    bool autostartEnabled = false;
    bool killSwitchEnabled = false;
    bool dnsProtectionEnabled = true;
    QString dnsPreset = QStringLiteral("Automatic");
    QString customDns;

    // An update check or the hand-over to the updater is running.
    bool isCheckingUpdates = false;
    bool isUpdatingKillSwitch = false;
    bool isUpdatingDnsProtection = false;
    bool isUpdatingAutostart = false;
    bool isSaving = false;
    bool isImporting = false;
    bool isUpdatingDns = false;
};

// The values the manual entry builds a link from when the link field is blank. No control shows
// them; they keep these values.
struct ManualEntry {
    QString address = QStringLiteral("vpn.example.com");
    QString port = QStringLiteral("443");
    QString uuid = QStringLiteral("00000000-0000-0000-0000-000000000000");
    QString flow;
    bool realityEnabled = true;
    QString publicKey;
    QString shortId;
    QString serverName = QStringLiteral("www.vpn.example.com");
    QString fingerprint = QStringLiteral("chrome");
    QString spiderX;
};

class ConfigController : public QObject {
    Q_OBJECT
public:
    // `updates`: the screen's own update service. `quitForUpdate` ends the app once the updater
    // has it: the main screen's quit road, which disconnects first (a connection left up would
    // leave IPv6 off and the DNS and firewall changes in place after the app is gone).
    ConfigController(CoreApiService& core, AutostartManager& autostart, std::shared_ptr<UpdateService> updates,
                     std::function<QCoro::Task<>()> quitForUpdate, QObject* parent = nullptr);
    ~ConfigController() override;

    // Loads the autostart value and the core's settings, without waiting for either.
    void start();

    const ConfigState& state() const { return _s; }
    const ManualEntry& manualEntry() const { return _manual; }
    // The loads start() began are still running.
    bool isLoading() const { return _loadsRunning > 0; }
    // The security card's "DNS Servers" value.
    QString dnsSummary() const;

    void setVlessUrl(const QString& text);
    void setCustomDns(const QString& text);

    // "IMPORT URL": the link field's link, checked for "vless://" first.
    QCoro::Task<> importVlessUrl();
    // "SAVE CONFIGURATION" and the app bar's Save: the link field's text as it is, or the link
    // of the manual-entry values when the field holds only white space.
    QCoro::Task<> saveConfiguration();

    QCoro::Task<> setKillSwitch(bool enabled);
    QCoro::Task<> setDnsProtection(bool enabled);
    QCoro::Task<> setAutostart(bool enabled);

    // A DNS choice from the list: a preset is sent at once; "Custom" only shows its field.
    void chooseDns(const QString& choice);
    // "APPLY DNS": the custom field's servers, or "Enter valid DNS servers.".
    void applyCustomDns();
    QCoro::Task<> updateDns(QStringList servers);

    // "CHECK UPDATES".
    QCoro::Task<> checkForUpdates();
    // The message for a check that found nothing because it failed: "Update check failed: " and
    // what the update service's reason means to the user (the reason itself goes to the log).
    static QString updateCheckFailure(const QString& reason);
    // The update dialog's "Update": hands the update to the updater, then quits the app.
    QCoro::Task<> startUpdate();

signals:
    void changed();
    // A message for the "Configuration Error" dialog.
    void errorRaised(const QString& message);
    // A message for the message bar.
    void messageRaised(const QString& text, zelk::app::MessageKind kind);
    // A server was imported: the screen closes with true (asked once).
    void closeRequested(bool result);
    // A newer version is offered: the view opens the update dialog.
    void updateOffered(const zelk::app::UpdateInfo& update);
    // The hand-over begins: the view shows the updating indicator.
    void updatingStarted();
    // The hand-over failed: the indicator goes before the error shows, or nothing would be left
    // to close it and it would keep the screen covered for the rest of the run.
    void updatingFailed();

private:
    QCoro::Task<> _loadKillSwitchSetting();
    QCoro::Task<> _loadAutostartSetting();
    // Runs one switch's change; `apply` answers whether it took.
    QCoro::Task<bool> _changeSwitch(bool ConfigState::*busy, std::function<QCoro::Task<bool>()> apply, QString failure);
    void _applyDnsFromSettings(const QStringList& servers);
    std::optional<QString> _manualLink();
    void _showMessage(const QString& text, MessageKind kind = MessageKind::plain);
    void _requestClose();

    CoreApiService& _core;
    AutostartManager& _autostart;
    const std::function<QCoro::Task<>()> _quitForUpdate;
    ConfigState _s;
    const ManualEntry _manual;
    // Shared with running checks, which outlive the screen when it is closed meanwhile.
    std::shared_ptr<UpdateService> _updateService;
    // The tunnel DNS list the core last confirmed; a failed change goes back to it.
    QStringList _confirmedDns;
    bool _closeAsked = false;
    int _loadsRunning = 0;
};

}  // namespace zelk::app
