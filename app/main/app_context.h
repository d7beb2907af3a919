#pragma once
// Everything the app's screens take from outside, handed to the app's entry point: the shared
// services, factories for the ones each screen makes for itself, the preference and secure
// stores, the clock, every outside endpoint and every timer interval. Screens reach nothing else,
// so a test builds any screen on fakes, local endpoints and short intervals.

#include <chrono>
#include <functional>
#include <memory>

#include <QUrl>

#include "app/services/endpoints.h"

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

struct AppEndpoints {
    // "https://<host>[:<port>]" that answers GET "/?format=json" by {"ip": "<the caller's
    // public address>"}.
    QUrl publicAddress;
    // Answers a GET on "/<address>/country/" with the address's two-letter country code.
    QUrl countryLookup{QString::fromLatin1(endpoints::kCountryBaseUrl)};
    // The DNS-leak test page the diagnostics screen opens in the default browser (https only;
    // empty: the build's).
    QUrl dnsLeakTest;
};

struct AppIntervals {
    std::chrono::milliseconds networkWatchdog{std::chrono::seconds(15)};
    std::chrono::milliseconds statistics{std::chrono::seconds(1)};
    // Every request to an outside service gives up after this.
    std::chrono::milliseconds outsideRequestLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds outsideConnectLimit{std::chrono::seconds(10)};
    std::chrono::milliseconds updatingLockQuitDelay{std::chrono::seconds(3)};
    // The start gate shows the main screen when the update check has not answered by then.
    std::chrono::milliseconds gateUpdateCheckLimit{std::chrono::seconds(10)};
    // A round of server pings runs this often (and after every server-list load); one ping gives
    // up after pingConnectLimit.
    std::chrono::milliseconds serverPings{std::chrono::seconds(20)};
    std::chrono::milliseconds pingConnectLimit{std::chrono::seconds(2)};
    // A country lookup, name resolution included, gives up after this.
    std::chrono::milliseconds countryLookupLimit{std::chrono::seconds(5)};
    // An empty server list (the core is not answering yet) is loaded again after this.
    std::chrono::milliseconds serverListRetry{std::chrono::seconds(1)};
    // The main screen asks the maker's web API for server health and metrics, and for
    // notifications, this often.
    std::chrono::milliseconds serverTelemetry{std::chrono::seconds(30)};
    std::chrono::milliseconds notifications{std::chrono::seconds(300)};
};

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
