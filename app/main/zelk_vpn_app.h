#pragma once
// The root of the normal app inside the runner's window: the page navigator whose home is the
// start gate over the main screen, the overlay the dialogs, menus and message bar live in, and
// the message bar itself.

#include <QCoro/QCoroTask>
#include <QWidget>

#include "app/main/app_context.h"
#include "app/screens/home/home_screen.h"

namespace zelk::app {

class SplashGate;

namespace ui {
class PageNavigator;
}

class ZelkVPNApp : public QWidget {
    Q_OBJECT
public:
    explicit ZelkVPNApp(AppContext& context, QWidget* parent = nullptr);

    const HomeScreen& home() const { return _home; }
    SplashGate* gate() const { return _gate; }
    ui::PageNavigator* navigator() const { return _navigator; }
    // The main screen has drawn its first frame and takes input (the gate may still cover it).
    bool mainScreenReady() const { return _ready; }

signals:
    void mainScreenReadyChanged();

protected:
    void showEvent(QShowEvent*) override;

private:
    // The start gate's one update check: true when the update is mandatory, after it has been
    // handed to the main screen's update dialog.
    QCoro::Task<bool> _gateUpdateCheck();

    AppContext& _ctx;
    ui::PageNavigator* _navigator;
    HomeScreen _home;
    SplashGate* _gate;
    bool _ready = false;
};

}  // namespace zelk::app
