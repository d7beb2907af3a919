#pragma once
// Runs a program to its end and collects what it printed. Shared by every service that runs a
// Windows tool (PowerShell scripts, quick checks).

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include "app/services/platform.h"

namespace zelk::app {

struct ProcessOutput {
    int exitCode = -1;  // -1 when the program crashed or was ended for its time limit
    QString standardOutput;
    QString standardError;
    bool timedOut = false;  // ended by force at its time limit; the streams hold what came before
};

// The program could not be started at all (missing, not executable).
class ProcessStartError : public std::runtime_error {
public:
    explicit ProcessStartError(const std::string& message) : std::runtime_error(message) {}
};

// Starts the command (leading arguments first, then `arguments`; no shell, no console window,
// standard input closed, the system's own environment), waits for it and decodes both streams from the local code page. With
// a limit, a program still running when it passes is killed and reported as timedOut. Throws
// ProcessStartError when the program cannot be started.
QCoro::Task<ProcessOutput> runProgram(ProgramCommand command, QStringList arguments,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

// "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command" and the script as one argument.
QCoro::Task<ProcessOutput> runPowerShellScript(ProgramCommand powerShell, QString script,
                                               std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace zelk::app
