#pragma once
// What the update window shows: the copy of the runner named zelk-updaterui.exe is started
// with "--updater", the path of the updater and the updater's options; this view runs that
// program with those options and follows its event lines (status, download progress, error,
// done). After a successful run the window closes by itself; after a failure it stays open with
// the reason until the user closes it. When the updater puts the previous version back (a copy
// that failed, or an update that had ended half way), the window says so.

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include "runner/updater_events.h"

namespace zelk::runner {

struct UpdaterViewOptions {
    // How long "Update installed" stays on screen before the window closes.
    std::chrono::milliseconds closeDelay{std::chrono::seconds(2)};
};

class UpdaterView : public QWidget {
    Q_OBJECT
public:
    enum class State { nothingToRun, running, succeeded, failed };

    explicit UpdaterView(const QStringList& arguments, UpdaterViewOptions options = {});
    // A run still going on is left running: closing the window does not cut an installation
    // short (the updater carries on and keeps its own log).
    ~UpdaterView() override;

    State state() const { return _state; }

signals:
    void finished(bool succeeded);

private:
    void _start(const QString& program, const QStringList& arguments);
    void _readEvents();
    void _apply(const UpdaterEvent& event);
    void _onExit(int exitCode, QProcess::ExitStatus status);
    void _fail(const QString& reason);

    UpdaterViewOptions _options;
    State _state = State::nothingToRun;
    QProcess* _process = nullptr;
    QByteArray _pending;
    bool _sawDone = false;
    // Where the program folder stands after the updater's rollback, when there was one: the
    // previous version restored, or some of it still to be put back.
    enum class Rollback { none, restored, incomplete };
    Rollback _rollback = Rollback::none;
    std::optional<QString> _lastError;

    QLabel* _status = nullptr;
    QLabel* _detail = nullptr;
    QProgressBar* _bar = nullptr;
    QLabel* _amount = nullptr;
    QLabel* _error = nullptr;
    QPushButton* _closeButton = nullptr;
};

}  // namespace zelk::runner
