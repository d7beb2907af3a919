#pragma once
// Each screen built on the services of the run's context: the composition root hands every
// screen exactly what it uses, and no screen sees the context itself.

namespace zelk::app {

class HomeController;
class HomeView;
struct AppContext;
struct HomeServices;

// The main screen's services from `context`; throws std::logic_error when one it cannot do
// without is missing. Its clock is the system's unless the context names one.
HomeServices homeServices(AppContext& context);

// Fills the main screen's page makers: the account page (only when the context makes web API
// clients), the configuration, logs and diagnostics screens. The configuration screen's
// hand-over to the updater ends the app through the main screen's quit road, which disconnects
// first. `context` must outlive the view.
void connectPages(HomeView& view, HomeController& home, AppContext& context);

}  // namespace zelk::app
