#pragma once
// The main screen's update duties: an update lock found at start (an update is being installed:
// "Updating..." for a moment, then the program ends without touching the connection), or an
// update the updater could not put back (a notice, once, of how to repair the folder), the one
// update check of the screen's life with its dialog, and the hand-over to the updater, after
// which the program ends through the quit road (disconnect, then ask the runner to quit).

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/services/update_service.h"

namespace zelk::app {

class Clock;
class TrayManager;

namespace ui {
class DialogRoute;
}

class HomeUpdates : public QObject {
    Q_OBJECT
public:
    // `screen` is the page the dialogs open over. Without an update service nothing is checked.
    // An update lock found at start ends the program through `tray` after `lockQuitDelay`; a
    // hand-over to the updater ends it through `quit`, the screen's quit road.
    HomeUpdates(std::function<QCoro::Task<>()> quit, std::shared_ptr<UpdateService> service, TrayManager& tray, Clock& clock,
                std::chrono::milliseconds lockQuitDelay, QWidget* screen);
    ~HomeUpdates() override;

    // After the screen's first frame: the lock check, then the update check.
    void start();
    // Offers an update found elsewhere (the start gate's mandatory one) in this screen's dialog,
    // unless an update dialog is open or a hand-over is under way.
    void offerUpdate(const UpdateInfo& info);

    QCoro::Task<> checkUpdateLock();
    QCoro::Task<> checkForUpdatesOnStart();

    bool updateCheckDone() const { return _updateCheckDone; }
    bool updateDialogOpen() const { return _stage == Stage::dialog; }

private:
    enum class Stage { idle, dialog, handingOver };

    void _showUpdateDialog(const UpdateInfo& info);
    QCoro::Task<> _runUpdateDialog(UpdateInfo info);
    QCoro::Task<> _update(UpdateInfo info);
    ui::DialogRoute* _showUpdatingIndicator();
    ui::DialogRoute* _showError(const QString& message);
    void _showRepairNotice(const QString& message);

    std::function<QCoro::Task<>()> _quit;
    TrayManager& _tray;
    Clock& _clock;
    const std::chrono::milliseconds _lockQuitDelay;
    QPointer<QWidget> _screen;
    // Shared with the calls under way, which may outlast the screen.
    std::shared_ptr<UpdateService> _service;
    bool _updateCheckDone = false;
    bool _repairNoticeShown = false;
    Stage _stage = Stage::idle;
};

}  // namespace zelk::app
