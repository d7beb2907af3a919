#include "app/services/update_service.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/services/app_version.h"
#include "app/services/endpoints.h"
#include "app/services/process_runner.h"
#include "app/services/update_service_copy.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/fs/machine_folder.h"
#include "common/json/json.h"
#include "common/launch/process_launcher.h"
#include "common/update/install_record.h"
#include "common/update/manifest.h"
#include "common/update/run_folders.h"
#include "common/update/signature.h"
#include "common/update/url_rule.h"
#include "common/update/version.h"
#include "core/config/protected_folder.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;

const char* const kManifestPath = "/updates/zelkvpn-win/update.json";
const char* const kUpdaterProgram = "zelk-updater.exe";
const char* const kUpdaterWindowFolder = "updater-ui";
const char* const kUpdaterWindowProgram = "zelk-updaterui.exe";
const char* const kLockFile = "updating.lock";
const char* const kWaitFor = "zelk_vpn.exe,zelkvpn-core.exe,xray.exe,tun2socks.exe";
const char* const kLaunch = "zelk_vpn.exe";
// A lock older than this belongs to an updater that failed; one dated further ahead was
// written while the clock was wrong and would otherwise block every start until then.
constexpr auto kFreshLock = 600s;

std::string utf8(const QString& s) { return s.toStdString(); }
std::string_view view(const QByteArray& b) { return {b.constData(), size_t(b.size())}; }
std::filesystem::path toPath(const QString& s) { return fs::pathFromText(utf8(s)); }
QString trimmed(const std::string& s) { return QString::fromStdString(std::string(trimSpace(s))); }

// Why a check found nothing, carried to the check's single catch.
struct CheckFailed {
    QString reason;
};
// A request that got no answer (connection, TLS, a limit, the size cap).
struct FetchFailed {
    QString error;
};

void logNotes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) qInfo().noquote() << QStringLiteral("Update: ") + QString::fromStdString(note);
}

}  // namespace

UpdateService::UpdateService(UpdateServiceOptions options) : _options(std::move(options)) {
    if (_options.manifestUrl.isEmpty()) {
        _options.manifestUrl = QUrl(QString::fromLatin1(endpoints::kUpdateBaseUrl) + QLatin1String(kManifestPath));
    }
    if (_options.updateHost.empty()) _options.updateHost = endpoints::kUpdateHost;
    if (_options.publicKeyBase64.empty()) _options.publicKeyBase64 = ZELK_UPDATE_PUBLIC_KEY;
    if (_options.runningVersion.isEmpty()) _options.runningVersion = QString::fromLatin1(kAppVersion);
    if (_options.waitFor.isEmpty()) _options.waitFor = QString::fromLatin1(kWaitFor);
    if (!_options.clock) _options.clock = &Clock::system();
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::checkForUpdate() {
    _lastError.reset();
    const std::string running = update::normalizeVersion(utf8(_options.runningVersion));
    if (running.empty() || running == "0.0.0") {
        _lastError = QStringLiteral("invalid local version");
        co_return std::nullopt;
    }
    const std::optional<UpdateInfo> offer = co_await _fetchManifest();
    if (!offer) co_return std::nullopt;
    // A manifest version that does not begin with a digit is never newer.
    const auto newer = update::compareVersions(utf8(offer->version), running);
    if (!newer || *newer < 1) co_return std::nullopt;
    co_return offer;
}

QUrl UpdateService::_freshUrl(QUrl url) const {
    url.setQuery(QStringLiteral("t=") + QString::number(_options.clock->now().toMSecsSinceEpoch()));
    return url;
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::_fetchManifest() {
    try {
        const std::string manifestUrl = utf8(_options.manifestUrl.toString(QUrl::FullyEncoded));
        if (!update::ensureAllowedURL(manifestUrl, _options.updateHost))
            throw CheckFailed{QStringLiteral("blocked manifest url")};
        auto signatureUrl = update::signatureURL(manifestUrl);
        if (!signatureUrl) throw CheckFailed{QStringLiteral("blocked manifest url")};

        const OutsideRequest manifestRequest{"GET", _freshUrl(_options.manifestUrl), {}, std::nullopt};
        const OutsideAnswer manifest = co_await sendOutside(manifestRequest, _options.fetchLimits);
        if (manifest.failure != OutsideFailure::none) throw FetchFailed{manifest.error};
        if (!manifest.isSuccess()) throw CheckFailed{QStringLiteral("HTTP ") + QString::number(manifest.status)};
        const OutsideRequest signatureRequest{
            "GET", _freshUrl(QUrl(QString::fromStdString(*signatureUrl))), {}, std::nullopt};
        const OutsideAnswer signature = co_await sendOutside(signatureRequest, _options.fetchLimits);
        if (signature.failure != OutsideFailure::none) throw FetchFailed{signature.error};
        if (!signature.isSuccess()) throw CheckFailed{QStringLiteral("missing signature")};

        if (!isValidUtf8(view(signature.body))) throw CheckFailed{QStringLiteral("network error")};
        // Every failure here (no 64 bytes in either form, a signature that does not verify over
        // the bytes exactly as received) comes before the manifest's JSON is looked at.
        if (!update::verifyManifestSignature(view(manifest.body), view(signature.body), _options.publicKeyBase64)) {
            throw CheckFailed{QStringLiteral("invalid signature")};
        }

        const std::string_view text = view(manifest.body);
        auto doc = json::parse(text);
        if (!isValidUtf8(text) || !doc || !doc->is_object()) throw CheckFailed{QStringLiteral("network error")};
        auto read = update::decodeManifest(text);
        if (!read) throw CheckFailed{QStringLiteral("network error")};
        const update::Manifest& m = *read;
        if (trimSpace(m.version).empty() || trimSpace(m.url).empty() || trimSpace(m.sha256).empty()) {
            throw CheckFailed{QStringLiteral("invalid manifest")};
        }
        // The URL exactly as written, as the updater checks it: one the updater would refuse is
        // never offered.
        if (!update::ensureAllowedURL(m.url, _options.updateHost)) {
            throw CheckFailed{QStringLiteral("blocked update url")};
        }
        co_return UpdateInfo{trimmed(m.version), trimmed(m.notes), m.mandatory};
    } catch (const CheckFailed& failed) {
        _lastError = failed.reason;
    } catch (const FetchFailed& failed) {
        qDebug().noquote() << QStringLiteral("Update check failed: ") + failed.error;
        _lastError = QStringLiteral("network error");
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Update check failed: ") + QString::fromUtf8(e.what());
        _lastError = QStringLiteral("network error");
    }
    co_return std::nullopt;
}

QStringList UpdateService::updaterArguments(bool currentVersionFlag) const {
    QStringList args{QStringLiteral("--manifest"), _freshUrl(_options.manifestUrl).toString(QUrl::FullyEncoded),
                     QStringLiteral("--app-dir"),  QDir::toNativeSeparators(_getAppDir()),
                     QStringLiteral("--wait-for"), _options.waitFor,
                     QStringLiteral("--launch"),   QString::fromLatin1(kLaunch)};
    if (currentVersionFlag) args << QStringLiteral("--current-version") << _options.runningVersion;
    return args;
}

QStringList UpdateService::restoreArguments() const {
    return {QStringLiteral("--app-dir"),  QDir::toNativeSeparators(_getAppDir()),
            QStringLiteral("--wait-for"), _options.waitFor,
            QStringLiteral("--launch"),   QString::fromLatin1(kLaunch)};
}

std::optional<QString> UpdateService::_lockAndCopy(const QString& updaterPath) {
    if (!_createUpdateLock()) return std::nullopt;
    const std::optional<QString> copy = _copyUpdater(updaterPath);
    if (!copy) _removeUpdateLock();
    return copy;
}

bool UpdateService::_startHandOver(const QString& copy, QStringList args) const {
    const QDir appDir(_getAppDir());
    const QString window = appDir.filePath(QString::fromLatin1(kUpdaterWindowFolder) + QLatin1Char('/') +
                                           QLatin1String(kUpdaterWindowProgram));
    QString program = copy;
    QString workDir = appDir.path();
    if (QFileInfo(window).isFile()) {
        args = QStringList{QStringLiteral("--updater"), QDir::toNativeSeparators(copy)} + args;
        program = window;
        workDir = QFileInfo(window).path();
    }
    // Not waited for and never read: the updater waits for this app to end, so it gets no
    // pipe to the app that could fill up or break when the app has gone, and outlives it.
    launch::LaunchSpec launchSpec;
    launchSpec.program = std::filesystem::path(QDir::toNativeSeparators(program).toStdU16String());
    for (const QString& arg : args) launchSpec.args.push_back(arg.toStdString());
    launchSpec.workDir = std::filesystem::path(QDir::toNativeSeparators(workDir).toStdU16String());
    launchSpec.parentEnd = launch::ParentEnd::Outlive;
    // This environment as it is: the updater starts the desktop program again when it is done,
    // and that one must find the user's folders as it did when the user started it.
    launchSpec.environment = launch::Environment::Inherit;
    if (launch::makeSystemLauncher()->start(launchSpec)) return true;
    _removeUpdateLock();
    return false;
}

QCoro::Task<bool> UpdateService::launchUpdater() {
    bool lockWritten = false;
    try {
        const QString updater = QDir(_getAppDir()).filePath(QString::fromLatin1(kUpdaterProgram));
        if (!QFileInfo(updater).isFile()) co_return false;
        const std::optional<QString> copy = _lockAndCopy(updater);
        if (!copy) co_return false;
        lockWritten = true;
        const bool flag = co_await _supportsCurrentVersionFlag(updater);
        co_return _startHandOver(*copy, updaterArguments(flag));
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Failed to start the updater: ") + QString::fromUtf8(e.what());
    }
    if (lockWritten) _removeUpdateLock();
    co_return false;
}

QCoro::Task<bool> UpdateService::_handOverInterruptedInstall() {
    bool lockWritten = false;
    try {
        const QString updater = QDir(_getAppDir()).filePath(QString::fromLatin1(kUpdaterProgram));
        if (!QFileInfo(updater).isFile()) co_return false;
        const std::optional<QString> copy = _lockAndCopy(updater);
        if (!copy) co_return false;
        lockWritten = true;
        qInfo().noquote() << "An update ended half way: the updater puts the previous files back";
        co_return _startHandOver(*copy, restoreArguments());
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Failed to start the updater: ") + QString::fromUtf8(e.what());
    }
    if (lockWritten) _removeUpdateLock();
    co_return false;
}

QCoro::Task<bool> UpdateService::_supportsCurrentVersionFlag(QString updaterPath) {
    if (_currentVersionFlagSupported) co_return *_currentVersionFlagSupported;
    bool supported = false;
    try {
        const ProgramCommand updater{updaterPath, {}};
        const QStringList help{QStringLiteral("--help")};
        const ProcessOutput out = co_await runProgram(updater, help, _options.helpLimit);
        supported = !out.timedOut && (out.standardOutput + out.standardError).contains(QLatin1String("current-version"));
    } catch (const std::exception&) {
        supported = false;
    }
    _currentVersionFlagSupported = supported;
    co_return supported;
}

// The copy goes into the machine folder, made with its protection when missing, as the core
// makes it; never into the user's temporary folder, whose owner may rename any folder in it away
// and put one of the same name there between the copy and the elevated start.
std::optional<QString> UpdateService::_copyUpdater(const QString& updaterPath) {
    _copy.reset();
    auto machine = config::protectedDataFolder();
    if (!machine) {
        qWarning().noquote() << QStringLiteral("The updater cannot be copied: ") +
                                    QString::fromStdString(machine.error().message());
        return std::nullopt;
    }
    const std::string name = "zelk-updater-" + std::to_string(_options.clock->now().toMSecsSinceEpoch()) + ".exe";
    auto copy = UpdaterCopy::make(*machine, toPath(updaterPath), name);
    if (!copy) {
        qWarning().noquote() << QStringLiteral("The updater cannot be copied: ") +
                                    QString::fromStdString(copy.error().message());
        return std::nullopt;
    }
    _copy = std::make_shared<UpdaterCopy>(std::move(*copy));
    return QString::fromStdString(fs::pathText(_copy->path()));
}

void UpdateService::_clearRunFolders() const {
    std::filesystem::path temp = toPath(_options.tempDir);
    std::error_code ec;
    if (temp.empty()) temp = std::filesystem::temp_directory_path(ec);
    if (!ec) logNotes(update::removeOldRunFolders(temp));
}

void UpdateService::_clearOldCopies() const {
    if (auto machine = fs::machineFolderPath()) logNotes(removeOldUpdaterCopies(*machine));
}

QString UpdateService::_lockPath() const { return QDir(_getAppDir()).filePath(QString::fromLatin1(kLockFile)); }

bool UpdateService::_createUpdateLock() const { return bool(fs::writeFileAtomic(toPath(_lockPath()), "updating", 0600)); }

void UpdateService::_removeUpdateLock() const { QFile::remove(_lockPath()); }

QCoro::Task<bool> UpdateService::hasUpdateLock() {
    // A running update holds its own folder, which stays; its copy may not have started yet
    // (the update window starts it), so copies wait until no update is under way.
    _clearRunFolders();
    const bool underWay = co_await _updateUnderWay();
    if (!underWay) _clearOldCopies();
    co_return underWay;
}

QCoro::Task<bool> UpdateService::_updateUnderWay() {
    switch (update::installRecordState(toPath(_getAppDir()))) {
    case update::InstallRecordState::inUse: co_return true;
    case update::InstallRecordState::interrupted:
        if (co_await _handOverInterruptedInstall()) co_return true;
        break;
    // The updater tried and could not: handing the folder over at every start would only end
    // the app at every start. The app starts and says so (repairMessage).
    case update::InstallRecordState::needsRepair:
    case update::InstallRecordState::none: break;
    }
    const QFileInfo lock(_lockPath());
    if (!lock.isFile()) co_return false;
    const QDateTime modified = lock.fileTime(QFileDevice::FileModificationTime);
    if (!modified.isValid()) co_return false;
    const qint64 ageMs = modified.msecsTo(_options.clock->now());
    const qint64 freshMs = std::chrono::milliseconds(kFreshLock).count();
    if (ageMs <= freshMs && ageMs >= -freshMs) co_return true;
    QFile::remove(lock.filePath());
    co_return false;
}

QString UpdateService::repairMessage() const {
    const std::filesystem::path appDir = toPath(_getAppDir());
    if (update::installRecordState(appDir) != update::InstallRecordState::needsRepair) return {};
    QString reason = QString::fromStdString(toValidUtf8(update::rollbackFailure(appDir)));
    if (reason.isEmpty()) reason = QStringLiteral("no reason was recorded");
    return QStringLiteral(
               "An update could not be finished or undone (%1), so some of Zelk VPN's files may be missing "
               "or out of date. Close any program that may be using them, then update again from "
               "Settings (CHECK UPDATES), or install Zelk VPN again over this copy.")
        .arg(reason);
}

QString UpdateService::_getAppDir() const {
    if (!_options.appDir.isEmpty()) return _options.appDir;
    return QFileInfo(QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath()).path();
}

}  // namespace zelk::app
