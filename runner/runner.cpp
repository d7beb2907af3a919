#include "runner/runner.h"

#include <atomic>
#include <utility>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QDebug>
#include <QHostAddress>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleFactory>

#include "app/services/run_endpoints.h"
#include "app/services/tray_manager.h"
#include "common/api/core_exit.h"
#include "common/fs/files.h"
#include "runner/log_route.h"
#include "runner/system_tray_backend.h"
#ifdef ZELK_TEST_BUILD
#include "runner/test_hooks.h"
#endif

namespace zelk::runner {
namespace {

// Runs the event loop's events until the task has finished. Unlike a nested QEventLoop it
// cannot be cut short by QCoreApplication::exit, which would leave the task running.
template <class T>
void runToEnd(QCoro::Task<T> task) {
    bool done = false;
    auto finished = task.then([&done](const T&) {
        done = true;
        // Windows' event dispatcher counts only window messages as events: a queued call run by
        // its posted-event pass (how a network reply's end arrives) leaves processEvents waiting
        // for the next message, which took 4 s under wine. A wake-up is such a message.
        if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

std::atomic<Runner*> stopTarget{nullptr};

}  // namespace

Runner::Runner(RunnerSettings settings) : _settings(std::move(settings)) {}

Runner::~Runner() {
    if (!_ending) finish(0);
}

std::optional<int> Runner::start() {
    _mode = runModeFor(_settings.modulePath);
    const std::filesystem::path folder = fs::pathFromText(std::string(programFolder(_settings.modulePath)));
    const std::filesystem::path runtimeDir = fs::pathFromText(_settings.runtimeDir.toStdString());
    const QString serverName = QString::fromStdString(platform::instanceServerName(runtimeDir));

    if (_mode == RunMode::main) {
        auto outcome = platform::InstanceLock::Outcome::unavailable;
        _lock = platform::InstanceLock::acquire(runtimeDir, outcome);
        if (outcome == platform::InstanceLock::Outcome::heldElsewhere) {
            platform::allowForegroundHandOver();
            const bool delivered = askRunningInstanceToShow(serverName, _settings.secondStartLimit);
            qInfo().noquote() << (delivered ? QStringLiteral("zelk_vpn: already running; asked it to show its window")
                                            : QStringLiteral("zelk_vpn: already running and not answering yet"));
            return 0;
        }
        if (outcome == platform::InstanceLock::Outcome::unavailable) {
            qWarning().noquote() << "zelk_vpn: no single-instance lock in" << _settings.runtimeDir << "- running without";
        }
        _launcher = launch::makeSystemLauncher();
        auto core = startCoreService(folder, *_launcher);
        if (!core) {
            _settings.showErrorBox(core.error().message());
            _lock.reset();
            _ending = true;
            return 1;
        }
        _core = std::move(*core);
        // Told on a launcher thread (or at once, when it has ended already); looked at on this one.
        _core->onExit([this] {
            QMetaObject::invokeMethod(
                this, [this] { _onCoreEnded(); }, Qt::QueuedConnection);
        });
    }

    const WindowShape shape = windowShapeFor(_mode);
    auto [runnerEnd, appEnd] = app::MethodChannel::makePair(QString::fromLatin1(app::kTrayChannelName));
    _window = std::make_unique<HostWindow>(shape, runnerEnd, _settings.trayBackend());
    std::unique_ptr<QWidget> content;
    if (_mode == RunMode::main) {
        content = _settings.hostedApp(appEnd);
    } else {
        content = std::make_unique<UpdaterView>(_settings.arguments, _settings.updaterView);
    }
    if (!content) {
        qWarning() << "zelk_vpn: the app gave no view";
        return finish(1);
    }
    _window->setContent(std::move(content));
    _window->setQuitOnClose(shape.quitOnClose);

    // 420 x 820 is the client area at 100 %; Qt scales it with the screen's DPI, so on a small or
    // highly scaled screen the window is made smaller (proportions kept) until it fits the work
    // area, and it is centred there.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect workArea = screen != nullptr ? screen->availableGeometry() : QRect();
    const QSize client = _window->fitTo(workArea);
    if (screen != nullptr) {
        const Point origin = centredOrigin(workArea.width(), workArea.height(), client.width(), client.height());
        _window->move(workArea.x() + origin.x, workArea.y() + origin.y);
    }
    connect(_window.get(), &HostWindow::closedForGood, this, [] { QCoreApplication::exit(0); });
    // On the debug output: what the tests and the start bench wait for.
    connect(_window.get(), &HostWindow::firstShown, this, [shape, client] {
        qInfo().noquote() << QStringLiteral("zelk_vpn: window shown: %1 %2x%3")
                                 .arg(QString::fromStdString(shape.title))
                                 .arg(client.width())
                                 .arg(client.height());
    });
    _window->show();

    if (_mode == RunMode::main) {
        _instanceServer = std::make_unique<InstanceServer>();
        if (!_instanceServer->listen(serverName)) {
            qWarning().noquote() << "zelk_vpn: cannot listen for a second start on" << serverName;
        }
        connect(_instanceServer.get(), &InstanceServer::showRequested, this, [this] {
            if (_ending || !_window) return;
            qInfo() << "zelk_vpn: a second start asked for the window";
            _window->restoreAndActivate();
        });
    }
    return std::nullopt;
}

app::CoreListenerCheck Runner::_coreCheck() const {
    if (!_settings.coreProgram.isEmpty()) return app::CoreListenerCheck(_settings.coreProgram);
    return app::CoreListenerCheck::inFolder(QString::fromStdString(std::string(programFolder(_settings.modulePath))));
}

// A core that ends by itself is not started again. One that could not listen on its address
// (another core has it, or another program) is looked at: when the address is held by a core of
// this program folder (one the app started a moment before), the app talks to that one; any other
// holder is the user's to know about, and the runner ends rather than leave an app without its
// core.
void Runner::_onCoreEnded() {
    if (_ending || !_core) return;
    const Status ended = _core->exitError();
    if (ended || ended.error().message() != "exit status " + std::to_string(api::kExitAddressUnavailable)) return;
    const QUrl url = _settings.coreUrl;
    const QHostAddress address(url.host());
    const std::optional<std::string> holder = _coreCheck().stranger(address, quint16(url.port(80)));
    if (!holder) {
        qInfo().noquote() << "zelk_vpn: the core's address is served by another core of this folder already";
        return;
    }
    const std::string where = address.toString().toStdString() + ":" + std::to_string(url.port(80));
    // "<address> is held by pid 1234 (<program>)"; the address named in the core's log otherwise.
    const std::string why = *holder == app::CoreListenerCheck::kNobodyListens ? "it could not listen on " + where
                                                                              : where + " is " + *holder;
    qWarning().noquote() << QStringLiteral("zelk_vpn: zelkvpn-core.exe ended: %1").arg(QString::fromStdString(why));
    if (_window) _window->hide();
    _settings.showErrorBox(std::string(kCoreStartFailedText) + ": " + why);
    _coreFailed = true;
    QCoreApplication::exit(1);
}

int Runner::finish(int loopCode) {
    _ending = true;
    if (_instanceServer) _instanceServer->close();
    if (_window) _window->hide();
    if (_core) {
        // The network changes of a tunnel that is up are undone by the core's disconnect, not
        // by ending it.
        if (!_core->exited()) {
            runToEnd(disconnectCoreIfConnected(_settings.coreUrl, _settings.coreStopLimits, _coreCheck()));
        }
        _core->kill();
        // Its end has been told (onExit) before the runner goes.
        (void)_core->wait(std::chrono::seconds(10));
        _core.reset();
    }
    _lock.reset();
    _instanceServer.reset();
    _window.reset();
    return loopCode;
}

int Runner::run() {
    if (const std::optional<int> ended = start()) return *ended;
    // (The core may have failed while the start-up turned the event loop, before it ran.)
    const int code = _coreFailed ? 1 : QApplication::exec();
    return finish(_coreFailed ? 1 : code);
}

int runMain(int argc, char** argv, HostedApp hostedApp) {
    routeLogLines();
    const std::optional<std::string> modulePath = platform::modulePath();
    if (!modulePath) return 1;
    const std::vector<std::string> args = platform::commandLineArgumentsUtf8(argc, argv);
    platform::prepareProcess();

    // Qt sees the program name only: every argument belongs to the hosted app, and none of
    // them may be taken for a Qt option.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication application(qtArgc, qtArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    RunnerSettings settings;
    settings.modulePath = *modulePath;
    for (const std::string& a : args) settings.arguments << QString::fromStdString(a);
    settings.hostedApp = std::move(hostedApp);
    settings.trayBackend = [] { return std::make_unique<SystemTrayBackend>(); };
#ifdef ZELK_TEST_BUILD
    if (qEnvironmentVariableIsSet("ZELK_TEST_HEADLESS_TRAY")) settings.trayBackend = test_hooks::makeHeadlessTray;
#endif
    settings.runtimeDir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    settings.coreUrl = app::coreBaseUrl();
    settings.coreProgram = app::coreProgramOverride();

    int code = 0;
    {
        Runner runner(std::move(settings));
        stopTarget = &runner;
        platform::installStopRequestHandler([] {
            Runner* target = stopTarget.load();
            if (target == nullptr) return;
            QMetaObject::invokeMethod(
                target,
                [target] {
                    if (!target->ending()) QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
        });
#ifdef ZELK_TEST_BUILD
        test_hooks::installTrayChoiceSignal([] {
            Runner* target = stopTarget.load();
            if (target == nullptr) return;
            QMetaObject::invokeMethod(
                target,
                [target] {
                    TrayIcon* tray = target->window() != nullptr ? target->window()->trayIcon() : nullptr;
                    if (target->ending() || tray == nullptr) return;
                    tray->handleMenuCommand(tray->connected() ? kTrayDisconnect : kTrayConnect);
                },
                Qt::QueuedConnection);
        });
        test_hooks::installWindowToggleSignal([] {
            Runner* target = stopTarget.load();
            if (target == nullptr) return;
            QMetaObject::invokeMethod(
                target,
                [target] {
                    HostWindow* window = target->window();
                    if (target->ending() || window == nullptr) return;
                    if (window->isVisible()) {
                        window->close();
                    } else {
                        window->showAndActivate();
                    }
                    qInfo().noquote() << (window->isVisible() ? QStringLiteral("zelk_vpn: window opened")
                                                              : QStringLiteral("zelk_vpn: window closed to the tray"));
                },
                Qt::QueuedConnection);
        });
#endif
        code = runner.run();
        stopTarget = nullptr;
    }
    platform::finishProcess();
    return code;
}

}  // namespace zelk::runner
