#pragma once
// Makes Windows start the app when the user signs in: a logon task of the Task Scheduler that
// runs zelk_vpn.exe with the highest run level for the current user (logon_task.h). The Run key
// value of earlier versions, which cannot start a program that asks for administrator rights,
// is removed whenever the setting is written. The scheduler and the registry are reached at
// first use.

#include <memory>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/services/logon_task.h"
#include "app/services/run_key.h"

namespace zelk::app {

class AutostartManager {
public:
    // tasks, runKey: the Task Scheduler and the registry (nullptr: this host's); executablePath:
    // the program the task starts (empty: the running executable, fully resolved).
    explicit AutostartManager(std::unique_ptr<autostart::TaskSchedulerApi> tasks = nullptr,
                              std::unique_ptr<autostart::RunKeyApi> runKey = nullptr, QString executablePath = {});

    // True once the scheduler is connected and the registry functions bound (at once when they
    // already were).
    bool initialize();
    // True when the task was registered.
    QCoro::Task<bool> enable();
    // True when the task is gone afterwards (deleted, or absent already).
    QCoro::Task<bool> disable();
    // True when the task exists and is enabled: what the switch shows.
    QCoro::Task<bool> isEnabled();

private:
    void _removeRunValue();

    std::unique_ptr<autostart::TaskSchedulerApi> _tasks;
    std::unique_ptr<autostart::RunKeyApi> _runKey;
    QString _executablePath;
    bool _initialized = false;
};

}  // namespace zelk::app
