#include "runner/tests/support/runner_folder.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"

namespace zelk::runner::test {
namespace {

// The runner is always taken from the folder named by ZELK_BIN_DIR.
QString builtRunner() { return QDir(qEnvironmentVariable("ZELK_BIN_DIR")).filePath(QStringLiteral("zelk_vpn.exe")); }

void copyExecutable(const QString& from, const QString& to) {
    if (!QFile::copy(from, to)) throw std::runtime_error("cannot copy " + from.toStdString());
    // The copy gets owner read, write and execute whatever the source allowed, so it can be
    // started from the temporary folder.
    QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A hard link keeps its own path: the program's folder is the link's, not build/bin.
void linkOrCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A single error_code serves every step; each call resets it on success, so only the hard
    // link's or the copy's failure remains.
    std::error_code ec;
    std::filesystem::create_directories(to.parent_path(), ec);
    std::filesystem::create_hard_link(from, to, ec);
    // A hard link fails across file systems or where links are unsupported; the copy is then
    // tried, and ec names the copy's error if that fails too.
    if (ec && !std::filesystem::copy_file(from, to, ec)) {
        throw std::runtime_error("cannot copy " + from.string() + ": " + ec.message());
    }
}

}  // namespace

BuiltProgramFolder::BuiltProgramFolder() {
    if (!_dir.isValid()) throw std::runtime_error("no temporary folder");
    const std::filesystem::path bin = qEnvironmentVariable("ZELK_BIN_DIR").toStdString();
    const std::filesystem::path to = _dir.path().toStdString();
    // bin/xray.exe and bin/tun2socks.exe sit in a subfolder, which linkOrCopy creates before
    // linking.
    for (const char* file : {"zelk_vpn.exe", "zelkvpn-core.exe", "zelk_engine.dll", "bin/xray.exe", "bin/tun2socks.exe"}) {
        linkOrCopy(bin / file, to / file);
    }
}

QString BuiltProgramFolder::runner() const { return QDir(path()).filePath(QStringLiteral("zelk_vpn.exe")); }

RunnerFolder::RunnerFolder(const QString& programName, CoreKind core) : _programName(programName) {
    // QTemporaryDir can fail to make its folder, so both are checked before anything is copied.
    if (!_dir.isValid() || !_runtime.isValid()) throw std::runtime_error("no temporary folder");
    copyExecutable(builtRunner(), program());
    const QString corePath = QDir(path()).filePath(QStringLiteral("zelkvpn-core.exe"));
    switch (core) {
    case CoreKind::standIn: copyExecutable(QStringLiteral(ZELK_STAND_IN_CORE), corePath); break;
    case CoreKind::none: break;
    // A directory under the core's file name, so the path exists but is no program.
    case CoreKind::folder: QDir().mkpath(corePath); break;
    case CoreKind::notExecutable:
        copyExecutable(QStringLiteral(ZELK_STAND_IN_CORE), corePath);
        // The execute bit is taken away after the copy, which set it.
        QFile::setPermissions(corePath, QFile::ReadOwner | QFile::WriteOwner);
        break;
    }
}

QString RunnerFolder::program() const { return QDir(path()).filePath(_programName); }

QString RunnerFolder::addCopy(const QString& programName) const {
    const QString to = QDir(path()).filePath(programName);
    copyExecutable(builtRunner(), to);
    return to;
}

QList<CoreStart> RunnerFolder::coreStarts() const {
    QList<CoreStart> starts;
    QFile log(QDir(path()).filePath(QStringLiteral("core-starts.log")));
    if (!log.open(QIODevice::ReadOnly)) return starts;
    // Each line is "pid arguments folder"; the empty piece after the last newline has fewer than
    // three parts and is skipped.
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() < 3) continue;
        starts.append(
            {parts[0].toLongLong(), parts[1].toInt(), QString::fromUtf8(line.mid(parts[0].size() + parts[1].size() + 2))});
    }
    return starts;
}

// What the app inside a black-box runner asks of the core at its start: a core that answers,
// so the app never starts one of its own beside the stand-in that does not listen.
QString answeringCoreUrl() {
    // Created on first use and kept for the program's life, so every run without its own core URL
    // shares one listening core.
    static app::test::FakeCore* core = [] {
        auto* c = new app::test::FakeCore;
        c->on("GET", "/api/status", app::test::FakeReply::json(200, R"({"state":"disconnected"})"));
        c->on("POST", "/api/disconnect", app::test::FakeReply::json(200, R"({"status":"disconnected"})"));
        return c;
    }();
    return core->baseUrl().toString();
}

QString offscreenPlatform(int width, int height, double scale) {
    // One file per screen, kept for the test program's life.
    static QTemporaryDir dir;
    // One name per screen: 1920, 1080 and 1.5 give screen-1920x1080-1.5.json, and its logical DPI
    // is 96 * 1.5 = 144.
    const QString path = QDir(dir.path()).filePath(QStringLiteral("screen-%1x%2-%3.json").arg(width).arg(height).arg(scale));
    // Only the first request for a screen writes the file; later ones reuse it.
    if (!QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
        // A logical DPI above the base one is how Windows reports its scaling; Qt then divides
        // the screen's pixels by it, as on a real screen at that setting.
        file.write(QStringLiteral(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": %1, "height": %2,)"
                                  R"( "logicalDpi": %3, "dpr": 1}]})")
                       .arg(width)
                       .arg(height)
                       .arg(96 * scale)
                       .toUtf8());
    }
    return QStringLiteral("offscreen:configfile=") + path;
}

QProcessEnvironment runnerEnvironment(const QString& runtimeDir, const QString& coreUrl) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The default screen: 1920 x 1080 at scale 1.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), offscreenPlatform());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    env.insert(QStringLiteral("ZELK_TEST_CORE_URL"), coreUrl.isEmpty() ? answeringCoreUrl() : coreUrl);
    // The scripted core listens in this test program; a core the runner starts is its own.
    if (coreUrl.isEmpty()) {
        env.insert(QStringLiteral("ZELK_TEST_CORE_PROGRAM"), app::test::thisProgram());
    } else {
        env.remove(QStringLiteral("ZELK_TEST_CORE_PROGRAM"));
    }
    // The app's per-user files stay in the run's own folder.
    env.insert(QStringLiteral("APPDATA"), QDir(runtimeDir).filePath(QStringLiteral("appdata")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(runtimeDir).filePath(QStringLiteral("keys")));
    // None of the maker's services answers.
    env.insert(QStringLiteral("ZELK_TEST_CLOUD_URL"),
               QStringLiteral("https://localhost:%1").arg(app::test::closedLoopbackPort()));
    return env;
}

RunnerProcess::RunnerProcess(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                             const QString& workDir, bool ownProcessGroup) {
    // The modifier runs in the child before the program starts; setpgid(0, 0) makes it lead a new
    // group whose id is its own pid, which signalGroup relies on.
    if (ownProcessGroup) _process.setChildProcessModifier([] { ::setpgid(0, 0); });
    _process.setProcessEnvironment(env);
    _process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workDir.isEmpty()) _process.setWorkingDirectory(workDir);
    _process.start(program, arguments);
    // A program that has not started within 10 s throws, so a constructed RunnerProcess has a
    // process id.
    if (!_process.waitForStarted(10000)) throw std::runtime_error("cannot start " + program.toStdString());
    _pid = _process.processId();
}

RunnerProcess::~RunnerProcess() {
    // Only a child still running is killed; the wait lets it end before the QProcess goes.
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(10000);
    }
}

QString RunnerProcess::output() {
    // readAll returns only what arrived since the last read, so the text builds up in _output.
    _output += QString::fromUtf8(_process.readAll());
    return _output;
}

bool RunnerProcess::waitForOutput(const QString& fragment, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    while (!output().contains(fragment)) {
        // After the deadline or the exit, one last read decides, since the final bytes may come
        // with the exit.
        if (deadline.hasExpired() || _process.state() == QProcess::NotRunning) return output().contains(fragment);
        _process.waitForReadyRead(100);
    }
    return true;
}

std::optional<int> RunnerProcess::waitForExit(std::chrono::milliseconds limit) {
    // A child that has already ended is not waited for; one still running after limit gives
    // nullopt.
    if (_process.state() != QProcess::NotRunning && !_process.waitForFinished(int(limit.count()))) return std::nullopt;
    // Drains what is left, so output() then holds everything the child wrote.
    output();
    // A child killed by a signal gives nullopt even though an exit code can be read.
    if (_process.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return _process.exitCode();
}

void RunnerProcess::sendSigterm() { ::kill(static_cast<pid_t>(_pid), SIGTERM); }

// A negative pid sends the signal to the whole group whose id is the pid.
void RunnerProcess::signalGroup(int sig) { ::kill(-static_cast<pid_t>(_pid), sig); }

bool processGone(qint64 pid) {
    // Zero or a negative pid would signal process groups, so it counts as gone.
    if (pid <= 0) return true;
    // Signal 0 only checks the pid; a failure means no such process can be signalled.
    if (::kill(static_cast<pid_t>(pid), 0) != 0) return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    // The name in parentheses may hold spaces or ')', so the state letter is read two places after
    // the last ')': "42 (a) b) Z 1" gives Z, a zombie.
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

bool waitGone(qint64 pid, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    while (!processGone(pid)) {
        if (deadline.hasExpired()) return false;
        // Polls every 20 ms until the process is gone or the limit passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace zelk::runner::test
