#include "app/screens/config/config_controller.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QPointer>
#include <QRegularExpression>

#include "app/models/vpn_config.h"
#include "app/screens/config/dns_choice.h"
#include "app/services/app_version.h"
#include "app/services/autostart_manager.h"
#include "app/services/background.h"
#include "app/services/core_api_service.h"
#include "app/services/vless_url_parser.h"

namespace zelk::app {
namespace {

const char kRequired[] = "This field is required";
const char kImportRefused[] = "Failed to import VLESS URL to core";
const char kImported[] = "Server imported successfully";

QString describe(const std::exception& e) { return QString::fromUtf8(e.what()); }

// The answer of a change, with an exception (the core not answering, a failed write) counted
// as a refusal.
QCoro::Task<bool> confirmed(QCoro::Task<bool> change, QString what) {
    try {
        co_return co_await change;
    } catch (const std::exception& e) {
        qDebug().noquote() << what + describe(e);
    }
    co_return false;
}

// The settings member as a bool, or `fallback` when it is absent or of another kind.
bool boolMember(const json::Json& settings, const char* key, bool fallback) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

QStringList textList(const json::Json& settings, const char* key) {
    QStringList out;
    const auto it = settings.find(key);
    if (it == settings.end() || !it->is_array()) return out;
    for (const json::Json& item : *it)
        if (item.is_string()) out.append(QString::fromStdString(item.get<std::string>()));
    return out;
}

}  // namespace

ConfigController::ConfigController(CoreApiService& core, AutostartManager& autostart, std::shared_ptr<UpdateService> updates,
                                   std::function<QCoro::Task<>()> quitForUpdate, QObject* parent)
    : QObject(parent),
      _core(core),
      _autostart(autostart),
      _quitForUpdate(std::move(quitForUpdate)),
      _updateService(std::move(updates)) {}

ConfigController::~ConfigController() = default;

void ConfigController::start() {
    _loadsRunning = 2;
    startInBackground(_loadAutostartSetting(), QStringLiteral("Loading the autostart setting failed: "));
    startInBackground(_loadKillSwitchSetting(), QStringLiteral("Loading the core's settings failed: "));
}

QString ConfigController::dnsSummary() const { return dns::dnsSummary(_s.dnsPreset, _s.customDns); }

void ConfigController::setVlessUrl(const QString& text) {
    if (text == _s.vlessUrl) return;
    _s.vlessUrl = text;
    emit changed();
}

void ConfigController::setCustomDns(const QString& text) {
    if (text == _s.customDns) return;
    _s.customDns = text;
    emit changed();
}

void ConfigController::_showMessage(const QString& text, MessageKind kind) { emit messageRaised(text, kind); }

void ConfigController::_requestClose() {
    // An import and a save that both succeed close the screen once.
    if (_closeAsked) return;
    _closeAsked = true;
    emit closeRequested(true);
}

QCoro::Task<> ConfigController::importVlessUrl() {
    if (_s.isImporting) co_return;
    const QPointer<ConfigController> self(this);
    _s.isImporting = true;
    emit changed();
    try {
        const QString url = _s.vlessUrl.trimmed();
        if (url.isEmpty()) {
            emit errorRaised(QStringLiteral("Please enter a VLESS URL"));
        } else if (!url.startsWith(QLatin1String("vless://"))) {
            emit errorRaised(QStringLiteral("Invalid VLESS URL. Must start with vless://"));
        } else {
            const std::optional<Profile> profile = co_await _core.importVless(url);
            if (!self) co_return;
            if (!profile) {
                emit errorRaised(QString::fromLatin1(kImportRefused));
            } else {
                _s.vlessUrl.clear();
                _showMessage(QString::fromLatin1(kImported), MessageKind::success);
                _s.isImporting = false;
                emit changed();
                _requestClose();
                co_return;
            }
        }
    } catch (const std::exception& e) {
        if (!self) co_return;
        emit errorRaised(QStringLiteral("Failed to import VLESS URL: ") + describe(e));
    }
    if (!self) co_return;
    _s.isImporting = false;
    emit changed();
}

std::optional<QString> ConfigController::_manualLink() {
    bool ok = false;
    const int port = _manual.port.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535) return std::nullopt;
    auto optionalText = [](const QString& s) { return s.trimmed().isEmpty() ? std::nullopt : std::optional(s.trimmed()); };
    VpnConfig c;
    c.vless = VlessConfig{_manual.address.trimmed(), port, _manual.uuid.trimmed(), optionalText(_manual.flow),
                          QStringLiteral("none")};
    if (_manual.realityEnabled) {
        c.reality = RealityConfig{_manual.publicKey.trimmed(), _manual.shortId.trimmed(), _manual.serverName.trimmed(),
                                  _manual.fingerprint, optionalText(_manual.spiderX)};
    }
    // Fixed values the link does not carry.
    c.tun = TunConfig{QStringLiteral("zelk0"),
                      QStringLiteral("10.0.0.2"),
                      QStringLiteral("255.255.255.0"),
                      QStringLiteral("10.0.0.1"),
                      1500,
                      {QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")}};
    c.logLevel = 2;
    return VlessUrlParser::generateVlessUrl(c);
}

QCoro::Task<> ConfigController::saveConfiguration() {
    if (_s.isSaving) co_return;
    const QPointer<ConfigController> self(this);
    _s.isSaving = true;
    // The form's one check: the link field must not be empty (white space passes).
    _s.vlessUrlError = _s.vlessUrl.isEmpty() ? QString::fromLatin1(kRequired) : QString();
    emit changed();
    if (!_s.vlessUrlError.isEmpty()) {
        _s.isSaving = false;
        emit changed();
        co_return;
    }
    try {
        QString link = _s.vlessUrl.trimmed();
        bool send = true;
        if (link.isEmpty()) {
            const std::optional<QString> manual = _manualLink();
            if (!manual) {
                emit errorRaised(QStringLiteral("Invalid port number. Must be between 1 and 65535."));
                send = false;
            } else {
                link = *manual;
            }
        }
        if (send) {
            const std::optional<Profile> profile = co_await _core.importVless(link);
            if (!self) co_return;
            if (!profile) {
                emit errorRaised(QString::fromLatin1(kImportRefused));
            } else {
                _showMessage(QString::fromLatin1(kImported), MessageKind::primary);
                _requestClose();
            }
        }
    } catch (const std::exception& e) {
        if (!self) co_return;
        emit errorRaised(QStringLiteral("Failed to save configuration: ") + describe(e));
    }
    if (!self) co_return;
    _s.isSaving = false;
    emit changed();
}

QCoro::Task<> ConfigController::_loadKillSwitchSetting() {
    const QPointer<ConfigController> self(this);
    json::Json settings = json::Json::object();
    try {
        settings = co_await _core.fetchSettings();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Reading the core's settings failed: " + describe(e);
    }
    if (!self) co_return;
    if (!settings.is_object()) settings = json::Json::object();
    _s.killSwitchEnabled = boolMember(settings, "killSwitchEnabled", false);
    _s.dnsProtectionEnabled = boolMember(settings, "dnsProtectionEnabled", true);
    _confirmedDns = textList(settings, "tunDns");
    _applyDnsFromSettings(_confirmedDns);
    --_loadsRunning;
    emit changed();
}

QCoro::Task<> ConfigController::_loadAutostartSetting() {
    const QPointer<ConfigController> self(this);
    bool enabled = false;
    try {
        enabled = co_await _autostart.isEnabled();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Error checking autostart: " + describe(e);
    }
    if (!self) co_return;
    _s.autostartEnabled = enabled;
    --_loadsRunning;
    emit changed();
}

QCoro::Task<> ConfigController::setKillSwitch(bool enabled) {
    const QPointer<ConfigController> self(this);
    _s.isUpdatingKillSwitch = true;
    emit changed();
    QCoro::Task<bool> change = _core.setKillSwitchEnabled(enabled);
    const bool ok = co_await confirmed(std::move(change), QStringLiteral("Kill switch change failed: "));
    if (!self) co_return;
    if (ok) {
        _s.killSwitchEnabled = enabled;
        if (enabled) {
            _showMessage(QStringLiteral("Kill Switch enabled - Traffic will be blocked if VPN drops"), MessageKind::warning);
        } else {
            _showMessage(QStringLiteral("Kill Switch disabled"), MessageKind::neutral);
        }
    } else {
        _showMessage(QStringLiteral("Failed to update Kill Switch setting"), MessageKind::failure);
    }
    _s.isUpdatingKillSwitch = false;
    emit changed();
}

QCoro::Task<> ConfigController::setDnsProtection(bool enabled) {
    const QPointer<ConfigController> self(this);
    _s.isUpdatingDnsProtection = true;
    emit changed();
    QCoro::Task<bool> change = _core.setDnsProtectionEnabled(enabled);
    const bool ok = co_await confirmed(std::move(change), QStringLiteral("DNS protection change failed: "));
    if (!self) co_return;
    if (ok) {
        _s.dnsProtectionEnabled = enabled;
        if (enabled) {
            _showMessage(QStringLiteral("DNS protection enabled"), MessageKind::warning);
        } else {
            _showMessage(QStringLiteral("DNS protection disabled"), MessageKind::neutral);
        }
    } else {
        _showMessage(QStringLiteral("Failed to update DNS protection"), MessageKind::failure);
    }
    _s.isUpdatingDnsProtection = false;
    emit changed();
}

QCoro::Task<> ConfigController::setAutostart(bool enabled) {
    const QPointer<ConfigController> self(this);
    _s.isUpdatingAutostart = true;
    emit changed();
    QCoro::Task<bool> change = enabled ? _autostart.enable() : _autostart.disable();
    const bool ok = co_await confirmed(std::move(change), QStringLiteral("Autostart change failed: "));
    if (!self) co_return;
    if (ok) {
        _s.autostartEnabled = enabled;
    } else if (enabled && _autostart.refusedForFolder()) {
        _showMessage(QString::fromLatin1(kProgramFolderOpenText), MessageKind::failure);
    } else {
        _showMessage(QStringLiteral("Failed to update autostart setting"), MessageKind::failure);
    }
    _s.isUpdatingAutostart = false;
    emit changed();
}

void ConfigController::_applyDnsFromSettings(const QStringList& servers) {
    const dns::DnsSelection selection = dns::selectionFor(servers);
    _s.dnsPreset = selection.preset;
    _s.customDns = selection.customText;
}

void ConfigController::chooseDns(const QString& choice) {
    if (choice.isEmpty()) return;
    _s.dnsPreset = choice;
    emit changed();
    if (const std::optional<QStringList> servers = dns::presetServers(choice))
        startInBackground(updateDns(*servers), QStringLiteral("DNS change failed: "));
}

void ConfigController::applyCustomDns() {
    const std::optional<QStringList> servers = dns::parseDnsInput(_s.customDns);
    if (!servers) {
        emit errorRaised(QStringLiteral("Enter valid DNS servers."));
        return;
    }
    startInBackground(updateDns(*servers), QStringLiteral("DNS change failed: "));
}

QCoro::Task<> ConfigController::updateDns(QStringList servers) {
    // A change made while another is in flight is shown but not sent.
    if (_s.isUpdatingDns) co_return;
    const QPointer<ConfigController> self(this);
    _s.isUpdatingDns = true;
    emit changed();
    QCoro::Task<bool> change = _core.setTunDns(servers);
    const bool ok = co_await confirmed(std::move(change), QStringLiteral("DNS change failed: "));
    if (!self) co_return;
    if (ok) {
        _confirmedDns = servers;
        _applyDnsFromSettings(servers);
        _showMessage(servers.isEmpty() ? QStringLiteral("DNS reset to automatic (applies on next connection).")
                                       : QStringLiteral("DNS updated (applies on next connection)."));
    } else {
        // The choice and the security card go back to what the core holds, so neither shows a
        // list that is not in force.
        _applyDnsFromSettings(_confirmedDns);
        _showMessage(QStringLiteral("Failed to update DNS"), MessageKind::failure);
    }
    _s.isUpdatingDns = false;
    emit changed();
}

QString ConfigController::updateCheckFailure(const QString& reason) {
    static const QRegularExpression httpStatus(QStringLiteral("^HTTP (\\d+)$"));
    QString meaning;
    if (reason == QLatin1String("network error")) {
        meaning = QStringLiteral("the update server could not be reached. Check your internet connection and try again.");
    } else if (const QRegularExpressionMatch m = httpStatus.match(reason); m.hasMatch()) {
        meaning =
            QStringLiteral("the update server is not answering as it should (HTTP %1). Try again later.").arg(m.captured(1));
    } else if (reason == QLatin1String("missing signature")) {
        meaning = QStringLiteral("the update server sent no signature to prove the update genuine. Try again later.");
    } else if (reason == QLatin1String("invalid signature")) {
        meaning = QStringLiteral("the update could not be verified as genuine, so it is not offered.");
    } else if (reason == QLatin1String("invalid manifest")) {
        meaning = QStringLiteral("the update server sent incomplete update details. Try again later.");
    } else if (reason == QLatin1String("blocked update url")) {
        meaning = QStringLiteral("the update would come from an address ZelkVPN does not trust, so it is not offered.");
    } else if (reason == QLatin1String("blocked manifest url") || reason == QLatin1String("invalid local version")) {
        meaning = QStringLiteral("this copy of ZelkVPN cannot check for updates. Please reinstall the app.");
    } else {
        meaning = QStringLiteral("something unexpected went wrong. Try again later.");
    }
    return QStringLiteral("Update check failed: ") + meaning;
}

QCoro::Task<> ConfigController::checkForUpdates() {
    if (_s.isCheckingUpdates) co_return;
    const QPointer<ConfigController> self(this);
    _s.isCheckingUpdates = true;
    emit changed();
    std::optional<UpdateInfo> update;
    std::optional<QString> failure;
    const std::shared_ptr<UpdateService> service = _updateService;
    try {
        update = co_await service->checkForUpdate();
        if (!update) failure = service->lastError();
    } catch (const std::exception& e) {
        failure = describe(e);
    }
    if (!self) co_return;
    if (update) {
        emit updateOffered(*update);
    } else if (failure) {
        qDebug().noquote() << "Update check failed: " + *failure;
        _showMessage(updateCheckFailure(*failure), MessageKind::failure);
    } else {
        _showMessage(QStringLiteral("You are on the latest version (%1).").arg(QString::fromLatin1(kAppVersion)));
    }
    _s.isCheckingUpdates = false;
    emit changed();
}

QCoro::Task<> ConfigController::startUpdate() {
    const QPointer<ConfigController> self(this);
    _s.isCheckingUpdates = true;
    emit changed();
    emit updatingStarted();
    bool launched = false;
    const std::shared_ptr<UpdateService> service = _updateService;
    try {
        launched = co_await service->launchUpdater();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Starting the updater failed: " + describe(e);
    }
    if (!self) co_return;
    if (launched) {
        // The updater waits for this program to end; the quit road takes the tunnel down first.
        if (_quitForUpdate) {
            QCoro::Task<> quit = _quitForUpdate();
            co_await quit;
        }
        co_return;
    }
    emit updatingFailed();
    emit errorRaised(QStringLiteral("Updater not found. Please reinstall the app."));
    _s.isCheckingUpdates = false;
    emit changed();
}

}  // namespace zelk::app
