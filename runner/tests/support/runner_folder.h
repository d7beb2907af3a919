#pragma once
// Black-box runs of the built runner: a temporary folder with a copy of zelk_vpn.exe under a
// name of the test's choice beside a stand-in core, and the copy started as a real process on
// the offscreen platform with a private runtime folder (its own single-instance lock).

#include <chrono>
#include <optional>

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace zelk::runner::test {

enum class CoreKind {
    standIn,        // the stand-in core as zelkvpn-core.exe
    none,           // no zelkvpn-core.exe
    folder,         // a folder named zelkvpn-core.exe
    notExecutable,  // a file without the execute permission
};

struct CoreStart {
    qint64 pid = 0;
    int arguments = 0;
    QString workDir;
};

class RunnerFolder {
public:
    explicit RunnerFolder(const QString& programName = QStringLiteral("zelk_vpn.exe"), CoreKind core = CoreKind::standIn);

    QString path() const { return _dir.path(); }
    QString program() const;
    // Another copy of the runner in the same folder.
    QString addCopy(const QString& programName) const;
    QString runtimeDir() const { return _runtime.path(); }
    QList<CoreStart> coreStarts() const;

private:
    QTemporaryDir _dir;
    QTemporaryDir _runtime;
    QString _programName;
};

// The built programs (runner, real core, engine, the stand-in proxy and bridge) in a temporary
// folder of their own, as hard links where the file system allows: the runner keeps files in its
// program folder (the custom servers), and build/bin must not collect them across runs.
class BuiltProgramFolder {
public:
    BuiltProgramFolder();
    QString path() const { return _dir.path(); }
    QString runner() const;

private:
    QTemporaryDir _dir;
};

// The offscreen platform with one screen of width x height device pixels at a scale (1.5 is
// Windows' 150 %): the platform's own screen, 800 x 600, is lower than the main window.
QString offscreenPlatform(int width = 1920, int height = 1080, double scale = 1.0);

// The environment of a black-box run: offscreen on a 1920 x 1080 screen, the folder's runtime directory, the core URL
// pointed at a scripted core that reports "disconnected" (in this test program, which the app is
// told to take for the core) unless coreUrl names another, the maker's services at a closed
// port, and the app's per-user folders inside runtimeDir.
QProcessEnvironment runnerEnvironment(const QString& runtimeDir, const QString& coreUrl = {});

class RunnerProcess {
public:
    // ownProcessGroup: the process leads a new process group, as a terminal's foreground job does.
    RunnerProcess(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                  const QString& workDir = {}, bool ownProcessGroup = false);
    ~RunnerProcess();

    qint64 pid() const { return _pid; }
    // Waits until the output holds fragment.
    bool waitForOutput(const QString& fragment, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The exit code once it has ended normally; nothing when it still runs after limit or died
    // of a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void sendSigterm();
    // A signal to every process of its group (it must lead one).
    void signalGroup(int sig);
    // Without blocking: the event loop has to turn for this to change.
    bool running() const { return _process.state() != QProcess::NotRunning; }
    // Standard output and standard error as read so far.
    QString output();

private:
    QProcess _process;
    qint64 _pid = 0;
    QString _output;
};

// True once the process no longer runs (gone, or a zombie nobody has reaped yet).
bool processGone(qint64 pid);
// Waits for processGone.
bool waitGone(qint64 pid, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace zelk::runner::test
