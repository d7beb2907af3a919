#include "app/screens/home/tool_screens.h"

#include <QPointer>

#include "app/screens/config/config_controller.h"
#include "app/screens/config/config_screen.h"
#include "app/screens/diagnostics/diagnostics_screen.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_view.h"
#include "app/screens/logs/logs_screen.h"

namespace zelk::app {
namespace {

// A coroutine of its own rather than a capturing lambda: the lambda's captures would be gone
// while the quit still runs.
QCoro::Task<> quitThroughMainScreen(QPointer<HomeController> home) {
    if (home) co_await home->handleQuit();
}

}  // namespace

void connectToolScreens(HomeView& view, HomeController& controller) {
    const QPointer<HomeController> home(&controller);
    AppContext& context = controller.context();
    view.makeConfigScreen = [&context, home]() -> QWidget* {
        auto* screen = new ConfigScreen(context);
        screen->controller().quitForUpdate = [home] { return quitThroughMainScreen(home); };
        return screen;
    };
    view.makeLogsScreen = [&context]() -> QWidget* { return new LogsScreen(context); };
    view.makeDiagnosticsScreen = [&context]() -> QWidget* { return new DiagnosticsScreen(context); };
}

}  // namespace zelk::app
