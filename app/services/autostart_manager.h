#pragma once
// Makes Windows start the app at log-on through the value "ZelkVPN" in the current user's Run
// key (run_key.h). The registry library is loaded and bound at first use.

#include <memory>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/services/run_key.h"

namespace zelk::app {

class AutostartManager {
public:
    // api: the registry (nullptr: this host's); executablePath: the program the value starts
    // (empty: the running executable, fully resolved).
    explicit AutostartManager(std::unique_ptr<autostart::RunKeyApi> api = nullptr, QString executablePath = {});

    // True once the registry functions are bound (at once when they already were).
    bool initialize();
    // True when the value was written.
    QCoro::Task<bool> enable();
    // True when the value is gone afterwards (deleted, or absent already).
    QCoro::Task<bool> disable();
    // True when the value exists, whatever its type and data.
    QCoro::Task<bool> isEnabled();

private:
    std::unique_ptr<autostart::RunKeyApi> _api;
    QString _executablePath;
    bool _initialized = false;
};

}  // namespace zelk::app
