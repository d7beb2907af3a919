#pragma once
// The app's entry point. The runner calls it once with its end of the tray channel and hosts
// the returned widget in its main window for the rest of the run.

#include <functional>
#include <memory>

#include <QString>
#include <QUrl>
#include <QWidget>

#include "app/main/app_context.h"
#include "app/services/engine_ffi_service.h"
#include "app/services/method_channel.h"

namespace zelk::app {

class Clock;

// What the entry takes from the build unless a caller names another (tests run cores, cloudsim
// and folders of their own).
struct AppOptions {
    // The core's API; empty: coreBaseUrl(). The connectivity probe goes to probeHost:probePort;
    // empty or 0: the build's target.
    QUrl coreUrl;
    QString probeHost;
    quint16 probePort = 0;
    // The folder of zelk_vpn.exe: the core and the updater are started from it, the update lock
    // and the custom server list lie in it, the error screen looks for its files there. Empty:
    // the running program's folder.
    QString programDir;
    // The program the listener on the core's address must run; empty: a test build's
    // ZELK_TEST_CORE_PROGRAM, else zelkvpn-core.exe in programDir.
    QString coreProgram;
    // The maker's services, each "https://<host>[:<port>]"; empty: the build's.
    QUrl apiBaseUrl;
    QUrl updateBaseUrl;
    QUrl publicAddressBaseUrl;
    QUrl countryLookupBaseUrl;
    AppIntervals intervals;
    Clock* clock = nullptr;  // nullptr: the system clock
    // How the error screen's "Exit" ends the program; empty: the event loop ends with the code,
    // so the runner still ends the core it started.
    std::function<void(int)> exitApp;
};

// Starts the network clean-up and the watchdog (nothing waits for them) and probes the engine
// library. When it loads: sends "initialize" on the tray channel and, once answered, shows the
// app (the start gate over the main screen). Otherwise shows the error screen and sends nothing
// on the channel.
std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel);
// The same with a probe and settings of the caller's (the one above probes the library in the
// program's own folder and uses the build's settings).
std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel, const EngineFfiService& engine,
                                 AppOptions options = {});

}  // namespace zelk::app
