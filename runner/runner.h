#pragma once
// The runner from start to end: the mode from its own file name, the single instance (main
// mode), the core started before the window and ended after it, the host window with the app
// or the update window inside, and the event loop in between.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QStringList>
#include <QUrl>
#include <QWidget>

#include "app/services/method_channel.h"
#include "common/launch/process_launcher.h"
#include "runner/core_service.h"
#include "runner/host_window.h"
#include "runner/instance_channel.h"
#include "runner/platform.h"
#include "runner/run_mode.h"
#include "runner/updater_view.h"

namespace zelk::runner {

// The app's entry: takes the app's end of the tray channel, gives the root widget.
using HostedApp = std::function<std::unique_ptr<QWidget>(std::shared_ptr<app::MethodChannel>)>;

struct RunnerSettings {
    std::string modulePath;  // the program's own file (UTF-8)
    QStringList arguments;   // every command-line argument but the program path
    HostedApp hostedApp;
    std::function<std::unique_ptr<TrayBackend>()> trayBackend;
    // The folder of the lock file and the instance socket (not used on Windows).
    QString runtimeDir;
    QUrl coreUrl;
    // The program the listener on coreUrl's address must run; empty: zelkvpn-core.exe beside
    // the runner.
    QString coreProgram;
    CoreStopLimits coreStopLimits;
    std::chrono::milliseconds secondStartLimit{std::chrono::seconds(3)};
    UpdaterViewOptions updaterView;
    std::function<void(const std::string&)> showErrorBox = platform::showErrorBox;
};

class Runner : public QObject {
public:
    explicit Runner(RunnerSettings settings);
    ~Runner() override;

    // Start-up up to the window on screen. An exit code when the program ends here (a second
    // start handed over, or a failure), nothing when the event loop should run.
    std::optional<int> start();
    // The end of the run: disconnects a tunnel that is up, ends the core, releases the single
    // instance and destroys the window (taking the tray icon down). Gives loopCode back.
    int finish(int loopCode);
    // start(), the event loop, finish().
    int run();

    // The loop has ended: stop requests and show requests are ignored from here on.
    bool ending() const { return _ending; }
    RunMode mode() const { return _mode; }
    HostWindow* window() const { return _window.get(); }
    const launch::Process* core() const { return _core.get(); }

private:
    app::CoreListenerCheck _coreCheck() const;
    // The core this runner started has ended (on the event loop's thread).
    void _onCoreEnded();

    RunnerSettings _settings;
    RunMode _mode = RunMode::main;
    std::unique_ptr<platform::InstanceLock> _lock;
    std::unique_ptr<launch::ProcessLauncher> _launcher;
    std::unique_ptr<launch::Process> _core;
    std::unique_ptr<HostWindow> _window;
    std::unique_ptr<InstanceServer> _instanceServer;
    bool _ending = false;
    bool _coreFailed = false;  // the core could not listen, and the user was told
};

// The product's main(): platform start, the Qt application, the runner.
int runMain(int argc, char** argv, HostedApp hostedApp);

}  // namespace zelk::runner
