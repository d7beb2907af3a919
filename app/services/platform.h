#pragma once
// What the services need of the operating system beyond Qt, one implementation per host
// (windows/ and posix/), chosen by the build.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace zelk::app {

// A program with the arguments that go before the caller's own, so a command can also be sent
// through a wrapper (for example a host simulator that takes the real command after "--").
struct ProgramCommand {
    QString program;
    QStringList leadingArguments;
};

namespace platform {

// The PowerShell the app runs its scripts with.
ProgramCommand powerShell();
// Makes a child process start without a console window of its own: for the QProcess runs of
// process_runner.cpp, the one start of the services that stays on Qt (the launcher hides its own).
void hideConsoleWindow(QProcess& process);

}  // namespace platform
}  // namespace zelk::app
