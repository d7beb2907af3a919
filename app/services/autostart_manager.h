#pragma once
// Makes Windows start the app when the user signs in: a logon task of the Task Scheduler that
// runs zelk_vpn.exe with the highest run level for the current user (logon_task.h). The Run key
// value of earlier versions, which cannot start a program that asks for administrator rights,
// is removed whenever the setting is written. The scheduler and the registry are reached at
// first use.
//
// The task starts the program elevated at every logon without a prompt, so it is registered only
// while no one but the administrators can change the program folder (common/guard): one that a
// user-level process can change would have whatever it put there run as administrator.

#include <memory>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/services/logon_task.h"
#include "app/services/run_key.h"

namespace zelk::app {

// What the user is told when "Start on Windows boot" is refused for the program folder, and what
// the start-up says once when it finds the folder so.
inline constexpr char kProgramFolderOpenText[] =
    "Start on Windows boot is off: programs without administrator rights can change ZelkVPN's folder. "
    "Move ZelkVPN under Program Files (unpack it there as an administrator) and start it from there.";

class AutostartManager {
public:
    // tasks, runKey: the Task Scheduler and the registry (nullptr: this host's); executablePath:
    // the program the task starts (empty: the running executable, fully resolved); programDir:
    // the folder that only administrators may change for the task to be registered (empty: the
    // executable's folder).
    explicit AutostartManager(std::unique_ptr<autostart::TaskSchedulerApi> tasks = nullptr,
                              std::unique_ptr<autostart::RunKeyApi> runKey = nullptr, QString executablePath = {},
                              QString programDir = {});

    // True once the scheduler is connected and the registry functions bound (at once when they
    // already were).
    bool initialize();
    // True when the task was registered; false without registering it when users other than the
    // administrators can change the program folder (then refusedForFolder()).
    QCoro::Task<bool> enable();
    // True when the task is gone afterwards (deleted, or absent already).
    QCoro::Task<bool> disable();
    // True when the task exists and is enabled: what the switch shows.
    QCoro::Task<bool> isEnabled();

    // The last enable() was refused for the program folder.
    bool refusedForFolder() const { return _refusedForFolder; }

private:
    void _removeRunValue();
    QString _executable() const;

    std::unique_ptr<autostart::TaskSchedulerApi> _tasks;
    std::unique_ptr<autostart::RunKeyApi> _runKey;
    QString _executablePath;
    QString _programDir;
    bool _initialized = false;
    bool _refusedForFolder = false;
};

}  // namespace zelk::app
