#include "runner/system_tray_backend.h"

#include "runner/app_icon.h"

namespace zelk::runner {

SystemTrayBackend::SystemTrayBackend() {
    _icon.setIcon(appIcon());
    _icon.setToolTip(QStringLiteral("ZelkVPN"));
    // The menu is built afresh each time it opens, so "Connect" or "Disconnect" follows the
    // state the app last reported.
    QObject::connect(&_menu, &QMenu::aboutToShow, &_menu, [this] { _rebuildMenu(); });
    _icon.setContextMenu(&_menu);
    QObject::connect(&_icon, &QSystemTrayIcon::activated, &_icon, [this](QSystemTrayIcon::ActivationReason reason) {
        if (!onClick) return;
        switch (reason) {
            case QSystemTrayIcon::Trigger:
                onClick(TrayClick::left);
                break;
            case QSystemTrayIcon::Context:
                onClick(TrayClick::right);
                break;
            default:
                onClick(TrayClick::other);
                break;
        }
    });
}

SystemTrayBackend::~SystemTrayBackend() { _icon.hide(); }

bool SystemTrayBackend::add() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    _rebuildMenu();
    _icon.show();
    return _icon.isVisible();
}

void SystemTrayBackend::remove() { _icon.hide(); }

void SystemTrayBackend::_rebuildMenu() {
    _menu.clear();
    if (!menuItems) return;
    for (const TrayMenuItem& item : menuItems()) {
        if (item.command == 0) {
            _menu.addSeparator();
            continue;
        }
        const int command = item.command;
        _menu.addAction(item.text, &_menu, [this, command] {
            if (onMenuCommand) onMenuCommand(command);
        });
    }
}

}  // namespace zelk::runner
