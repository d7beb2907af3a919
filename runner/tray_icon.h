#pragma once
// The runner's notification-area icon and its menu. The runner never connects, disconnects or
// quits on its own account: it tells the app what the user chose ("onShow", "onConnect",
// "onDisconnect", "onQuit") and the app acts. Only the window's showing and hiding happen here.
// The menu's opening is told too ("onMenu"): the app then reads the connection anew, and a state
// it reports while the menu is open shows in that menu.

#include <functional>
#include <memory>

#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/services/method_channel.h"
#include "runner/tray_backend.h"

namespace zelk::runner {

enum TrayCommand {
    kTrayOpen = 2001,
    kTrayConnect = 2002,
    kTrayDisconnect = 2003,
    kTrayQuit = 2004,
};

class TrayIcon {
public:
    // showAndActivate shows window and brings it to the front.
    TrayIcon(QWidget* window, std::function<void()> showAndActivate, std::shared_ptr<app::MethodChannel> channel,
             std::unique_ptr<TrayBackend> backend);
    ~TrayIcon();

    // True when the icon is (now) in the notification area; a failed add is tried again by the
    // next call.
    bool install();
    void remove();
    bool installed() const { return _installed; }

    // Picks "Connect" (false) or "Disconnect" (true) in the menu, also in one open now; only the
    // app changes it.
    void setConnected(bool connected);
    bool connected() const { return _connected; }

    // The menu as it opens now.
    QList<TrayMenuItem> menuItems() const;

    void handleClick(TrayClick click);
    void handleMenuCommand(int command);

private:
    void _tellApp(const char* method);

    QPointer<QWidget> _window;
    std::function<void()> _showAndActivate;
    std::shared_ptr<app::MethodChannel> _channel;
    std::unique_ptr<TrayBackend> _backend;
    bool _connected = false;
    bool _installed = false;
};

}  // namespace zelk::runner
