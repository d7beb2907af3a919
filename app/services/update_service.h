#pragma once
// Finds out whether the update server offers a newer version, proves the offer genuine before
// anything looks at it, and hands the installation to the updater (zelk-updater.exe). Also
// owns the update lock, updating.lock in the application folder, that tells a freshly started
// app that an update is under way. Manifests, signatures and URLs are read by the same code as
// the updater's (common/update), so both accept exactly the same offers.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/services/clock.h"
#include "app/services/outside_http.h"

namespace zelk::app {

class UpdaterCopy;

// A genuine offer of a newer version. The package's URL and checksum passed the checks but are
// not kept: the updater reads them from the manifest itself.
struct UpdateInfo {
    QString version;  // trimmed
    QString notes;    // trimmed; empty when the manifest has none
    bool mandatory = false;

    bool operator==(const UpdateInfo&) const = default;
};

struct UpdateServiceOptions {
    // The manifest's URL without its "t" query; empty: the build's update server.
    QUrl manifestUrl;
    // The host every update URL must name, and the key that signs manifests; empty: the
    // build's (the same settings the updater is built with).
    std::string updateHost;
    std::string publicKeyBase64;
    // The running version; empty: kAppVersion.
    QString runningVersion;
    // Folder of zelk_vpn.exe and zelk-updater.exe; empty: the running executable's folder.
    QString appDir;
    // The temporary folder the updater is started with, where its runs keep their folders; empty:
    // this process's, which the updater inherits. The updater's copy is made in the machine
    // folder (fs::machineFolderPath()), never here.
    QString tempDir;
    // The programs the updater waits for; empty: the app's four.
    QString waitFor;
    OutsideLimits fetchLimits;
    // The updater's "--help" run.
    std::chrono::milliseconds helpLimit{std::chrono::seconds(10)};
    Clock* clock = nullptr;  // nullptr: the system clock
};

class UpdateService {
public:
    explicit UpdateService(UpdateServiceOptions options = {});

    // Why the last checkForUpdate found nothing; null when there is nothing newer or it found
    // an update.
    const std::optional<QString>& lastError() const { return _lastError; }

    // An offer newer than the running version, or nullopt with lastError set. Never throws.
    QCoro::Task<std::optional<UpdateInfo>> checkForUpdate();
    // Writes the lock, copies the updater into a folder of its own in the machine folder, where
    // only the administrators can change it (update_service_copy.h), and starts the copy (or the
    // updater window with "--updater" and the copy first). The copy stays held until this object
    // goes. True when started; the caller then quits. Never throws.
    QCoro::Task<bool> launchUpdater();
    // True while an update is under way: a lock written within the last 600 s exists (a stale
    // lock is deleted), or the record of an install is held by a running updater. An install that
    // ended half way (its record held by nobody: the updater crashed, or the machine went down;
    // or only its clean-up was cut short) counts too: the folder is handed to the updater, which
    // waits for this app to end, puts the previous files back and starts the app again; true
    // once it has been started. An install the updater could not put back (repairMessage) is
    // not handed over again: the app starts.
    // Asked at every start, it also clears what ended updater runs left: the temporary folders
    // of killed runs (a running one holds its own), and, when no update is under way, the
    // updater's old copies in the machine folder.
    QCoro::Task<bool> hasUpdateLock();
    // When the updater could not put an install back (its note beside the record): what the
    // user is told, the updater's reason included; empty otherwise. The next update tries again.
    QString repairMessage() const;

    // The arguments handed to the updater, after the program (and "--updater" and the copy's
    // path for the updater window).
    QStringList updaterArguments(bool currentVersionFlag) const;
    // The same for a run that only puts back an interrupted install: no manifest.
    QStringList restoreArguments() const;

private:
    QCoro::Task<std::optional<UpdateInfo>> _fetchManifest();
    QCoro::Task<bool> _supportsCurrentVersionFlag(QString updaterPath);
    // Writes the lock and copies the updater: the copy's path, or nothing (and no lock) when
    // either fails.
    std::optional<QString> _lockAndCopy(const QString& updaterPath);
    // Starts the copy, through the update window when there is one, with the arguments, and
    // does not wait; false (and no lock) when it cannot start.
    bool _startHandOver(const QString& copy, QStringList args) const;
    // Hands an install that ended half way to the updater, to put the previous files back.
    QCoro::Task<bool> _handOverInterruptedInstall();
    // hasUpdateLock without the clearing.
    QCoro::Task<bool> _updateUnderWay();
    // Makes the held copy (_copy): its path, or nothing when it cannot be made where it must.
    std::optional<QString> _copyUpdater(const QString& updaterPath);
    // The temporary folders of killed updater runs, and the updater's old copies.
    void _clearRunFolders() const;
    void _clearOldCopies() const;
    bool _createUpdateLock() const;
    void _removeUpdateLock() const;
    // The manifest URL with its query replaced by a fresh "t".
    QUrl _freshUrl(QUrl url) const;
    QString _getAppDir() const;
    QString _lockPath() const;

    UpdateServiceOptions _options;
    std::optional<QString> _lastError;
    std::optional<bool> _currentVersionFlagSupported;
    // The copy last started, held while this object lives.
    std::shared_ptr<UpdaterCopy> _copy;
};

}  // namespace zelk::app
