#pragma once
// The network's state for the user and for support: a quick check made of five Windows
// commands, and a report that adds the connection and protection status, the proxy program's
// recent log lines and the tail of the core's own log file (from the machine folder), written to
// APPDATA\ZelkVPN\diagnostics_<ms>.txt through no link.

#include <chrono>
#include <utility>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include "app/services/clock.h"
#include "app/services/core_api_service.h"
#include "app/services/network_protection_service.h"
#include "app/services/platform.h"

namespace zelk::app {

struct DiagnosticsOptions {
    ProgramCommand powerShell = platform::powerShell();
    // A command still running then is killed; its text says so.
    std::chrono::milliseconds commandLimit{std::chrono::seconds(60)};
    Clock* clock = nullptr;  // nullptr: the system clock
    // The folder of the core's log files; empty: logs in the user's folder of the machine folder,
    // where the core keeps them (coreLogFolder). Read through no link.
    QString coreLogFolder;
};

// The report's context: keys and values in the order they are printed.
using DiagnosticsContext = QList<std::pair<QString, QString>>;

class DiagnosticsService {
public:
    DiagnosticsService(CoreApiService& core, NetworkProtectionService& protection, DiagnosticsOptions options = {});

    // The five commands' texts, in order, separated by an empty line. Throws when PowerShell
    // cannot be started.
    QCoro::Task<QString> runQuickCheck();
    // Writes the report and gives its file. Throws when PowerShell cannot be started or the
    // file cannot be written.
    QCoro::Task<QString> exportDiagnostics(DiagnosticsContext context);

    // The commands of the quick check, as PowerShell gets them.
    static const QStringList& quickCheckCommands();

private:
    QCoro::Task<QString> _run(QString command);
    QString _writeToFile(const QString& text) const;

    CoreApiService& _core;
    NetworkProtectionService& _protection;
    DiagnosticsOptions _options;
};

}  // namespace zelk::app
