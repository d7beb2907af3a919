#pragma once
// The main screen as the app shows it: its state object, its page and its update duties, built
// together and started as one. The page owns the rest.

#include <memory>

#include "app/screens/screen_settings.h"

namespace zelk::app {

class HomeController;
class HomeUpdates;
class HomeView;
class UpdateService;
struct HomeServices;

class HomeScreen {
public:
    // `updates`: the screen's own update service; null: no update duties.
    HomeScreen(const HomeServices& services, const AppEndpoints& endpoints, const AppIntervals& intervals,
               std::shared_ptr<UpdateService> updates);

    // Its start duties, each started without waiting for the others.
    void start();

    HomeView* view() const { return _view; }
    HomeController* controller() const { return _controller; }
    HomeUpdates* updates() const { return _updates; }

private:
    HomeController* _controller;
    HomeView* _view;
    HomeUpdates* _updates;
};

}  // namespace zelk::app
