#pragma once
// The main screen as the app shows it: its state object, its page and its update duties, built
// together and started as one. The page owns the rest.

#include "app/main/app_context.h"

namespace zelk::app {

class HomeController;
class HomeUpdates;
class HomeView;

class HomeScreen {
public:
    explicit HomeScreen(AppContext& context);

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
