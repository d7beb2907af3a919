#include "app/screens/home/home_screen.h"

#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_updates.h"
#include "app/screens/home/home_view.h"
#include "app/screens/home/tool_screens.h"

namespace zelk::app {

HomeScreen::HomeScreen(AppContext& context) {
    _controller = new HomeController(context);
    _view = new HomeView(*_controller);
    // Gone with the page, after its widgets.
    _controller->setParent(_view);
    _updates = new HomeUpdates(*_controller, _view);
    connectToolScreens(*_view, *_controller);
}

void HomeScreen::start() {
    _controller->start();
    _updates->start();
}

}  // namespace zelk::app
