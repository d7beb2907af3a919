#include "app/services/process_runner.h"

#include "app/services/wait_at_most.h"

#include <chrono>
#include <utility>

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroSignal>
#include <QProcess>
#include <QProcessEnvironment>

#include "common/launch/process_launcher.h"

namespace zelk::app {

namespace {

// The system's own environment (common/launch): the app runs elevated, and a PSModulePath or
// PATH entry of the user's would have its PowerShell load the user's modules with
// administrator rights.
QProcessEnvironment systemEnvironment() {
    QProcessEnvironment env;
    for (const std::string& entry : launch::childEnvironment(launch::Environment::System)) {
        const auto eq = entry.find('=', 1);
        if (eq == std::string::npos) continue;
        env.insert(QString::fromStdString(entry.substr(0, eq)), QString::fromStdString(entry.substr(eq + 1)));
    }
    return env;
}

// A killed program has gone once the system reports its end; this only bounds a wait that
// should never be needed.
constexpr std::chrono::seconds kReapLimit{5};

}  // namespace

QCoro::Task<ProcessOutput> runProgram(ProgramCommand command, QStringList arguments,
                                      std::optional<std::chrono::milliseconds> limit) {
    // A QProcess, not the launcher: callers read standard output and standard error apart.
    QProcess process;
    platform::hideConsoleWindow(process);
    process.setProgram(command.program);
    process.setArguments(command.leadingArguments + arguments);
    process.setProcessEnvironment(systemEnvironment());
    // PowerShell reads a redirected standard input before it runs -Command; a closed one ends
    // that wait at once.
    process.setStandardInputFile(QProcess::nullDevice());

    // Started or failed to start, whichever Qt reports first.
    CompletionRelay settled;
    bool started = false;
    QObject::connect(&process, &QProcess::started, &settled, [&] {
        started = true;
        emit settled.completed();
    });
    QObject::connect(&process, &QProcess::errorOccurred, &settled, &CompletionRelay::completed);
    auto settledSignal = qCoro(&settled, &CompletionRelay::completed);
    process.start();
    if (process.state() == QProcess::Starting) co_await settledSignal;
    if (!started && process.state() != QProcess::Running) {
        throw ProcessStartError(command.program.toStdString() + ": " + process.errorString().toStdString());
    }
    auto coro = qCoro(process);
    const std::chrono::milliseconds wait = limit.value_or(std::chrono::milliseconds(-1));
    const bool finished = co_await coro.waitForFinished(wait);
    ProcessOutput out;
    if (!finished && process.state() != QProcess::NotRunning) {
        out.timedOut = true;
        process.kill();
        const std::chrono::milliseconds reap = kReapLimit;
        co_await coro.waitForFinished(reap);
    }

    out.exitCode = !out.timedOut && process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    out.standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    out.standardError = QString::fromLocal8Bit(process.readAllStandardError());
    co_return out;
}

QCoro::Task<ProcessOutput> runPowerShellScript(ProgramCommand powerShell, QString script,
                                               std::optional<std::chrono::milliseconds> limit) {
    QStringList args{QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                     QStringLiteral("-Command"), std::move(script)};
    co_return co_await runProgram(std::move(powerShell), std::move(args), limit);
}

}  // namespace zelk::app
