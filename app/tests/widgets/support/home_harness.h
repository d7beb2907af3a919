#pragma once
// The main screen built on a given core: the real services in front of it, a fake tray and
// preference store, a window of the product's size with the page navigator and the overlay, and
// 20 ms statistics.

#include <map>
#include <memory>
#include <vector>

#include <QVBoxLayout>
#include <QUrl>

#include "app/components/overlay.h"
#include "app/components/page_navigator.h"
#include "app/main/app_context.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_view.h"
#include "app/services/connectivity_supervisor.h"
#include "app/services/core_api_service.h"
#include "app/services/network_protection_service.h"
#include "app/services/vpn_service.h"
#include "app/tests/support/stub_powershell.h"

namespace zelk::app::test {

class FakeTray final : public TrayPort {
public:
    void updateConnectionState(bool isConnected) override { states.push_back(isConnected); }
    QCoro::Task<> quitApp() override {
        ++quits;
        co_return;
    }
    void setCallbacks(Callbacks c) override { callbacks = std::move(c); }

    std::vector<bool> states;
    int quits = 0;
    Callbacks callbacks;
};

class FakePreferences final : public PreferencePort {
public:
    std::optional<QString> getString(const QString& key) const override {
        const auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void setString(const QString& key, const QString& value) override { values[key] = value; }

    std::map<QString, QString> values;
};

struct HomeHarness {
    std::vector<ConnectionStatus> statuses;
    StubPowerShell powershell;
    CoreApiService api;
    VpnService vpn{api};
    NetworkProtectionService protection{api};
    std::unique_ptr<ConnectivitySupervisor> supervisor;
    FakeTray tray;
    FakePreferences preferences;
    AppContext context;
    QWidget window;
    ui::PageNavigator* nav = nullptr;
    HomeController* controller = nullptr;
    HomeView* view = nullptr;

    // `core`: the core's API; the connectivity probe opens TCP connections to the same port.
    explicit HomeHarness(QUrl core, QString noCoreDir, QSize size = QSize(420, 820))
        : api(CoreApiOptions{.baseUrl = core, .coreDir = noCoreDir}) {
        powershell.replyAll("0");
        supervisor = std::make_unique<ConnectivitySupervisor>(
            vpn, protection,
            SupervisorOptions{.probeHost = core.host(), .probePort = quint16(core.port()),
                              .monitorInterval = std::chrono::hours(1)});
        QObject::connect(supervisor.get(), &ConnectivitySupervisor::statusPublished,
                         [this](const ConnectionStatus& s) { statuses.push_back(s); });
        context.coreApi = &api;
        context.vpn = &vpn;
        context.protection = &protection;
        context.supervisor = supervisor.get();
        context.tray = &tray;
        context.preferences = &preferences;
        context.intervals.statistics = std::chrono::milliseconds(20);
        context.intervals.outsideRequestLimit = std::chrono::seconds(5);

        window.resize(size);
        window.setAutoFillBackground(true);
        ui::OverlayHost::markRoot(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ui::PageNavigator(&window);
        layout->addWidget(nav);
    }

    // Builds and starts the screen (after the test has set the context up).
    void build() {
        controller = new HomeController(context, &window);
        view = new HomeView(*controller, nullptr);
        nav->setHome(view);
        controller->start();
        window.show();
    }


    std::vector<ConnectionPhase> phases() const {
        std::vector<ConnectionPhase> out;
        for (const auto& s : statuses) out.push_back(s.phase());
        return out;
    }
};

}  // namespace zelk::app::test
