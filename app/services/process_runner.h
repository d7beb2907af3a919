#pragma once
// Runs a program to its end and collects what it printed. Shared by every service that runs a
// Windows tool (PowerShell scripts, quick checks).

#include <stdexcept>
#include <string>

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include "app/services/platform.h"

namespace zelk::app {

struct ProcessOutput {
    int exitCode = -1;  // -1 when the program crashed
    QString standardOutput;
    QString standardError;
};

// The program could not be started at all (missing, not executable).
class ProcessStartError : public std::runtime_error {
public:
    explicit ProcessStartError(const std::string& message) : std::runtime_error(message) {}
};

// Starts the command (leading arguments first, then `arguments`; no shell, no console window,
// standard input closed), waits without a time limit and decodes both streams from the local
// code page. Throws ProcessStartError when the program cannot be started.
QCoro::Task<ProcessOutput> runProgram(ProgramCommand command, QStringList arguments);

// "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command" and the script as one argument.
QCoro::Task<ProcessOutput> runPowerShellScript(ProgramCommand powerShell, QString script);

}  // namespace zelk::app
