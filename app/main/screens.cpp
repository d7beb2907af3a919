#include "app/main/screens.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <QPointer>

#include "app/main/app_context.h"
#include "app/screens/account/account_screen.h"
#include "app/screens/config/config_screen.h"
#include "app/screens/diagnostics/diagnostics_screen.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_view.h"
#include "app/screens/logs/logs_screen.h"
#include "app/services/backend_api_service.h"
#include "app/services/clock.h"
#include "app/services/diagnostics_service.h"
#include "app/services/update_service.h"

namespace zelk::app {
namespace {

template <class Service>
Service& required(Service* service, const char* what) {
    if (!service) throw std::logic_error(std::string("the screens need the context's ") + what);
    return *service;
}

Clock& clockOf(const AppContext& context) { return context.clock ? *context.clock : Clock::system(); }

// A coroutine of its own rather than a capturing lambda: the lambda's captures would be gone
// while the quit still runs.
QCoro::Task<> quitThroughMainScreen(QPointer<HomeController> home) {
    if (home) co_await home->handleQuit();
}

}  // namespace

HomeServices homeServices(AppContext& context) {
    return HomeServices{
        .core = required(context.coreApi, "core API client"),
        .vpn = required(context.vpn, "VPN service"),
        .protection = required(context.protection, "network protection"),
        .supervisor = required(context.supervisor, "connectivity supervisor"),
        .tray = required(context.tray, "tray channel"),
        .customStore = required(context.customStore, "custom server store"),
        .preferences = required(context.preferences, "preference store"),
        .clock = clockOf(context),
        .backend = context.makeBackend ? std::shared_ptr<BackendApiService>(context.makeBackend()) : nullptr,
    };
}

void connectPages(HomeView& view, HomeController& home, AppContext& context) {
    AppContext* ctx = &context;
    if (context.makeBackend) view.makeAccountScreen = [ctx]() -> QWidget* { return new AccountScreen(ctx->makeBackend()); };
    const QPointer<HomeController> main(&home);
    view.makeConfigScreen = [ctx, main]() -> QWidget* {
        std::shared_ptr<UpdateService> updates;
        if (ctx->makeUpdateService) updates = ctx->makeUpdateService();
        if (!updates) updates = std::make_shared<UpdateService>();
        return new ConfigScreen(required(ctx->coreApi, "core API client"), required(ctx->autostart, "autostart"),
                                std::move(updates), [main] { return quitThroughMainScreen(main); });
    };
    view.makeLogsScreen = [ctx]() -> QWidget* {
        return new LogsScreen(required(ctx->coreApi, "core API client"), required(ctx->preferences, "preference store"),
                              clockOf(*ctx));
    };
    view.makeDiagnosticsScreen = [ctx]() -> QWidget* {
        std::shared_ptr<DiagnosticsService> service;
        if (ctx->makeDiagnosticsService) service = ctx->makeDiagnosticsService();
        if (!service)
            service = std::make_shared<DiagnosticsService>(required(ctx->coreApi, "core API client"),
                                                           required(ctx->protection, "network protection"));
        return new DiagnosticsScreen(std::move(service), required(ctx->supervisor, "connectivity supervisor"),
                                     ctx->endpoints.dnsLeakTest);
    };
}

}  // namespace zelk::app
