#pragma once
// The main screen's ways to the configuration, logs and diagnostics screens: fills the view's
// page makers so its settings, Logs and Diagnostics buttons (and the status details' "Diagnose")
// open them, and hands the configuration screen's update hand-over to the main screen's quit
// road, which disconnects before the app ends.

namespace zelk::app {

class HomeController;
class HomeView;

void connectToolScreens(HomeView& view, HomeController& controller);

}  // namespace zelk::app
