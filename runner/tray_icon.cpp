#include "runner/tray_icon.h"

#include <utility>

namespace zelk::runner {

TrayIcon::TrayIcon(QWidget* window, std::function<void()> showAndActivate, std::shared_ptr<app::MethodChannel> channel,
                   std::unique_ptr<TrayBackend> backend)
    : _window(window),
      _showAndActivate(std::move(showAndActivate)),
      _channel(std::move(channel)),
      _backend(std::move(backend)) {
    _backend->onClick = [this](TrayClick click) { handleClick(click); };
    _backend->onMenuCommand = [this](int command) { handleMenuCommand(command); };
    _backend->menuItems = [this] { return menuItems(); };
}

TrayIcon::~TrayIcon() { remove(); }

bool TrayIcon::install() {
    if (_installed) return true;
    _installed = _backend->add();
    return _installed;
}

void TrayIcon::remove() {
    if (_installed) _backend->remove();
    _installed = false;
}

void TrayIcon::setConnected(bool connected) {
    if (connected == _connected) return;
    _connected = connected;
    _backend->menuChanged();
}

QList<TrayMenuItem> TrayIcon::menuItems() const {
    const TrayMenuItem middle = _connected ? TrayMenuItem{kTrayDisconnect, QStringLiteral("Disconnect")}
                                           : TrayMenuItem{kTrayConnect, QStringLiteral("Connect")};
    return {{kTrayOpen, QStringLiteral("Open ZelkVPN")}, {}, middle, {}, {kTrayQuit, QStringLiteral("Quit")}};
}

void TrayIcon::handleClick(TrayClick click) {
    // The right button opens the menu, which the backend shows with menuItems(); the app hears of
    // it, so a connection made elsewhere since it last reported shows.
    if (click == TrayClick::right) _tellApp("onMenu");
    if (click != TrayClick::left || !_window) return;
    if (_window->isVisible()) {
        _window->hide();
        return;
    }
    _tellApp("onShow");
    _showAndActivate();
}

void TrayIcon::handleMenuCommand(int command) {
    switch (command) {
    case kTrayOpen:
        _tellApp("onShow");
        _showAndActivate();
        break;
    case kTrayConnect: _tellApp("onConnect"); break;
    case kTrayDisconnect: _tellApp("onDisconnect"); break;
    case kTrayQuit: _tellApp("onQuit"); break;
    default: break;
    }
}

// No answer is awaited; a failure (no handler on the app's side yet) has no effect.
void TrayIcon::_tellApp(const char* method) {
    if (_channel) _channel->send(QString::fromLatin1(method));
}

}  // namespace zelk::runner
