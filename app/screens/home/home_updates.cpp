#include "app/screens/home/home_updates.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "app/components/frosted_dialog.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/services/background.h"
#include "app/services/clock.h"
#include "app/services/tray_manager.h"

namespace zelk::app {
namespace {

using namespace ui;

const QString kUpdate = QStringLiteral("update");

QString updateMessage(const UpdateInfo& info) {
    if (!info.notes.isEmpty()) return info.notes;
    return info.mandatory ? QStringLiteral("A mandatory update is required to continue.")
                          : QStringLiteral("A new version is available. Do you want to update now?");
}

}  // namespace

HomeUpdates::HomeUpdates(std::function<QCoro::Task<>()> quit, std::shared_ptr<UpdateService> service, TrayManager& tray,
                         Clock& clock, std::chrono::milliseconds lockQuitDelay, QWidget* screen)
    : QObject(screen),
      _quit(std::move(quit)),
      _tray(tray),
      _clock(clock),
      _lockQuitDelay(lockQuitDelay),
      _screen(screen),
      _service(std::move(service)) {}

HomeUpdates::~HomeUpdates() = default;

void HomeUpdates::start() {
    // Both run once the screen has drawn its first frame, the lock check first; neither waits
    // for the other.
    QTimer::singleShot(0, this, [this] {
        startInBackground(checkUpdateLock(), QStringLiteral("Update lock check failed: "));
        startInBackground(checkForUpdatesOnStart(), QStringLiteral("Update check failed: "));
    });
}

QCoro::Task<> HomeUpdates::checkUpdateLock() {
    const QPointer<HomeUpdates> self(this);
    const std::shared_ptr<UpdateService> service = _service;
    if (!service || !_screen) co_return;
    try {
        const bool locked = co_await service->hasUpdateLock();
        if (!self || !_screen) co_return;
        if (!locked) {
            // An update the updater could not put back: the app runs, and says how to repair it.
            const QString repair = service->repairMessage();
            if (!repair.isEmpty()) _showRepairNotice(repair);
            co_return;
        }
        // An update is being installed: this start only says so and ends; the connection is
        // left as it is.
        _updateCheckDone = true;
        _showUpdatingIndicator();
        co_await _clock.sleep(_lockQuitDelay);
        if (!self) co_return;
        co_await _tray.quitApp();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Update lock check failed: " + QString::fromUtf8(e.what());
    }
}

QCoro::Task<> HomeUpdates::checkForUpdatesOnStart() {
    const std::shared_ptr<UpdateService> service = _service;
    if (_updateCheckDone || !service || !_screen) co_return;
    const QPointer<HomeUpdates> self(this);
    _updateCheckDone = true;
    try {
        const std::optional<UpdateInfo> info = co_await service->checkForUpdate();
        if (!self || !_screen || !info) co_return;
        _showUpdateDialog(*info);
    } catch (const std::exception& e) {
        qDebug().noquote() << "Update check failed: " + QString::fromUtf8(e.what());
    }
}

void HomeUpdates::offerUpdate(const UpdateInfo& info) { _showUpdateDialog(info); }

void HomeUpdates::_showUpdateDialog(const UpdateInfo& info) {
    // One offer at a time: the start gate and this screen's own check can find the same one.
    if (!_screen || _stage != Stage::idle) return;
    _stage = Stage::dialog;
    startInBackground(_runUpdateDialog(info), QStringLiteral("Update dialog failed: "));
}

QCoro::Task<> HomeUpdates::_runUpdateDialog(UpdateInfo info) {
    const QPointer<HomeUpdates> self(this);
    QVariant choice;
    try {
        auto* dialog = FrostedDialog::withMessage(QStringLiteral("Update available (%1)").arg(info.version),
                                                  updateMessage(info));
        dialog->setObjectName(QStringLiteral("updateDialog"));
        if (!info.mandatory) dialog->addAction(QStringLiteral("Later"))->setObjectName(QStringLiteral("laterButton"));
        dialog->addAction(QStringLiteral("Update"), kUpdate)->setObjectName(QStringLiteral("updateButton"));
        // A mandatory update cannot be put off: a tap beside its dialog does nothing.
        const QPointer<DialogRoute> route = DialogRoute::open(_screen, dialog, !info.mandatory);
        choice = co_await route->result();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Update dialog failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    _stage = Stage::idle;
    if (choice.toString() == kUpdate) co_await _update(std::move(info));
}

QCoro::Task<> HomeUpdates::_update(UpdateInfo info) {
    const QPointer<HomeUpdates> self(this);
    const std::shared_ptr<UpdateService> service = _service;
    _stage = Stage::handingOver;
    const QPointer<DialogRoute> indicator = _showUpdatingIndicator();
    bool started = false;
    try {
        started = co_await service->launchUpdater();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Updater start failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    if (started) {
        // The updater waits for this program to end; the tunnel comes down first.
        QCoro::Task<> quitting = _quit();
        co_await quitting;
        co_return;
    }
    // Nothing is being installed: the indicator goes, so it cannot stay up under the error for
    // the rest of the run.
    if (indicator) indicator->close();
    _stage = Stage::idle;
    const QPointer<DialogRoute> error = _showError(QStringLiteral("Updater not found. Please reinstall the app."));
    if (!error || !info.mandatory) co_return;
    // The screen behind a mandatory update stays covered: its dialog comes back once the error
    // has been read, so the user can try again.
    co_await error->result();
    if (self) _showUpdateDialog(info);
}

DialogRoute* HomeUpdates::_showUpdatingIndicator() {
    if (!_screen) return nullptr;
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new Spinner(24, 2, theme::kOnBackground), 0, Qt::AlignVCenter);
    QLabel* text = makeLabel(QStringLiteral("Starting updater, please wait."), theme::kBodyMedium);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    auto* dialog = new FrostedDialog(QStringLiteral("Updating..."), content);
    dialog->setObjectName(QStringLiteral("updatingIndicator"));
    return DialogRoute::open(_screen, dialog, false);
}

void HomeUpdates::_showRepairNotice(const QString& message) {
    if (_repairNoticeShown) return;
    _repairNoticeShown = true;
    auto* dialog = FrostedDialog::withMessage(QStringLiteral("Zelk VPN needs repair"), message);
    dialog->setObjectName(QStringLiteral("repairDialog"));
    dialog->addAction(QStringLiteral("OK"));
    DialogRoute::open(_screen, dialog, true);
}

DialogRoute* HomeUpdates::_showError(const QString& message) {
    if (!_screen) return nullptr;
    // The main screen's error dialog, as the connection road shows it.
    auto* dialog = FrostedDialog::withMessage(QStringLiteral("Connection Error"), message);
    dialog->addAction(QStringLiteral("OK"));
    return DialogRoute::open(_screen, dialog, true);
}

}  // namespace zelk::app
