#pragma once
// The composition root's view of one run: the shared services, factories for the ones a screen
// makes for itself, the preference and secure stores, the clock, every outside endpoint and every
// timer interval. Only app/main reads it; each screen is handed what it uses (screens.h), so a
// test builds any screen on fakes, local endpoints and short intervals.

#include <functional>
#include <memory>

#include "app/screens/screen_settings.h"

namespace zelk::app {

class Clock;
class CoreApiService;
class VpnService;
class NetworkProtectionService;
class ConnectivitySupervisor;
// Built beside the screens; the screens hold them and pass them on.
class UpdateService;
class BackendApiService;
class CustomProfileStore;
class PreferenceStore;
class SecureStore;
class TrayManager;
class AutostartManager;
class DiagnosticsService;

struct AppContext {
    CoreApiService* coreApi = nullptr;
    VpnService* vpn = nullptr;
    NetworkProtectionService* protection = nullptr;
    ConnectivitySupervisor* supervisor = nullptr;
    // The app's end of the tray channel; the main screen fills its callbacks.
    TrayManager* tray = nullptr;
    CustomProfileStore* customStore = nullptr;
    std::function<std::unique_ptr<UpdateService>()> makeUpdateService;
    std::function<std::unique_ptr<BackendApiService>()> makeBackend;
    // Start with Windows (the configuration screen's switch).
    AutostartManager* autostart = nullptr;
    // A new diagnostics service for each opening of the diagnostics screen.
    std::function<std::unique_ptr<DiagnosticsService>()> makeDiagnosticsService;
    PreferenceStore* preferences = nullptr;
    SecureStore* secureStore = nullptr;
    Clock* clock = nullptr;
    AppEndpoints endpoints;
    AppIntervals intervals;
};

}  // namespace zelk::app
