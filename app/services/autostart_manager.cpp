#include "app/services/autostart_manager.h"

#include <exception>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace zelk::app {
namespace {

void debugLine(const char* what, const std::string& why) {
    qDebug().noquote() << QString::fromLatin1(what) + QString::fromStdString(why);
}

}  // namespace

AutostartManager::AutostartManager(std::unique_ptr<autostart::RunKeyApi> api, QString executablePath)
    : _api(api ? std::move(api) : autostart::makeSystemRunKeyApi()), _executablePath(std::move(executablePath)) {}

bool AutostartManager::initialize() {
    if (_initialized) return true;
    std::string error;
    if (!_api->initialize(error)) {
        debugLine("Failed to initialize autostart manager: ", error);
        return false;
    }
    _initialized = true;
    return true;
}

QCoro::Task<bool> AutostartManager::enable() {
    if (!_initialized && !initialize()) co_return false;
    try {
        QString path = _executablePath;
        if (path.isEmpty()) path = QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
        co_return autostart::enableAutostart(*_api, QDir::toNativeSeparators(path).toStdU16String());
    } catch (const std::exception& e) {
        debugLine("Error enabling autostart: ", e.what());
    }
    co_return false;
}

QCoro::Task<bool> AutostartManager::disable() {
    if (!_initialized && !initialize()) co_return false;
    try {
        co_return autostart::disableAutostart(*_api);
    } catch (const std::exception& e) {
        debugLine("Error disabling autostart: ", e.what());
    }
    co_return false;
}

QCoro::Task<bool> AutostartManager::isEnabled() {
    if (!_initialized && !initialize()) co_return false;
    try {
        co_return autostart::isAutostartEnabled(*_api);
    } catch (const std::exception& e) {
        debugLine("Error checking autostart: ", e.what());
    }
    co_return false;
}

}  // namespace zelk::app
