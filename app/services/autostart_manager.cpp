#include "app/services/autostart_manager.h"

#include <exception>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

#include "common/fs/files.h"
#include "common/guard/program_folder.h"

namespace zelk::app {
namespace {

void debugLine(const char* what, const std::string& why) {
    qDebug().noquote() << QString::fromLatin1(what) + QString::fromStdString(why);
}

}  // namespace

AutostartManager::AutostartManager(std::unique_ptr<autostart::TaskSchedulerApi> tasks,
                                   std::unique_ptr<autostart::RunKeyApi> runKey, QString executablePath, QString programDir)
    : _tasks(tasks ? std::move(tasks) : autostart::makeSystemTaskScheduler()),
      _runKey(runKey ? std::move(runKey) : autostart::makeSystemRunKeyApi()),
      _executablePath(std::move(executablePath)),
      _programDir(std::move(programDir)) {}

QString AutostartManager::_executable() const {
    if (!_executablePath.isEmpty()) return _executablePath;
    return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

bool AutostartManager::initialize() {
    if (_initialized) return true;
    std::string error;
    if (!_tasks->initialize(error) || !_runKey->initialize(error)) {
        debugLine("Failed to initialize autostart manager: ", error);
        return false;
    }
    _initialized = true;
    return true;
}

// The old value can only fail to start the program at logon; its removal is not the setting's
// outcome, so a failure to remove it is not reported.
void AutostartManager::_removeRunValue() { (void)autostart::removeRunValue(*_runKey); }

QCoro::Task<bool> AutostartManager::enable() {
    _refusedForFolder = false;
    if (!_initialized && !initialize()) co_return false;
    try {
        const QString path = _executable();
        // Checked at each enable: an administrator may have closed the folder meanwhile.
        const QString folder = _programDir.isEmpty() ? QFileInfo(path).path() : _programDir;
        if (const Status safe = guard::checkAdminOnlyFolder(fs::pathFromText(folder.toStdString())); !safe) {
            debugLine("Autostart refused: ", safe.error().message());
            _refusedForFolder = true;
            co_return false;
        }
        const bool done = autostart::enableLogonTask(*_tasks, QDir::toNativeSeparators(path).toStdU16String());
        _removeRunValue();
        co_return done;
    } catch (const std::exception& e) {
        debugLine("Error enabling autostart: ", e.what());
    }
    co_return false;
}

QCoro::Task<bool> AutostartManager::disable() {
    if (!_initialized && !initialize()) co_return false;
    try {
        const bool done = autostart::disableLogonTask(*_tasks);
        _removeRunValue();
        co_return done;
    } catch (const std::exception& e) {
        debugLine("Error disabling autostart: ", e.what());
    }
    co_return false;
}

QCoro::Task<bool> AutostartManager::isEnabled() {
    if (!_initialized && !initialize()) co_return false;
    try {
        co_return autostart::isLogonTaskEnabled(*_tasks);
    } catch (const std::exception& e) {
        debugLine("Error checking autostart: ", e.what());
    }
    co_return false;
}

}  // namespace zelk::app
