/*
 * Builds the main screen's controller, page and update duties, and starts them. The controller
 * comes first because the page takes it by reference. The controller is then made a child of the
 * page, and the update duties are also made children of the page. The update duties reach quitting
 * only through a guarded pointer to the controller.
 */
#include "app/screens/home/home_screen.h"

#include <utility>

#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_updates.h"
#include "app/screens/home/home_view.h"

namespace zelk::app {
namespace {

QCoro::Task<> quitThrough(QPointer<HomeController> controller) {
    if (controller) co_await controller->handleQuit();
}

}  // namespace

HomeScreen::HomeScreen(const HomeServices& services, const AppEndpoints& endpoints, const AppIntervals& intervals,
                       std::shared_ptr<UpdateService> updates) {
    _controller = new HomeController(services, endpoints, intervals);
    _view = new HomeView(*_controller);
    // Gone with the page, after its widgets.
    _controller->setParent(_view);
    // Once the controller is gone, the guarded pointer makes a later quit do nothing.
    auto quit = [controller = QPointer<HomeController>(_controller)] { return quitThrough(controller); };
    _updates = new HomeUpdates(std::move(quit), std::move(updates), services.tray, services.clock,
                               intervals.updatingLockQuitDelay, _view);
}

void HomeScreen::start() {
    _controller->start();
    _updates->start();
}

}  // namespace zelk::app
