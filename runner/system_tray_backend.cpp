#include "runner/system_tray_backend.h"

#include <QStyle>
#include <QStyleFactory>

#include "runner/app_icon.h"
#include "runner/platform.h"

namespace zelk::runner {

SystemTrayBackend::SystemTrayBackend() {
    // The menu is the desktop's popup menu, not a part of the app: the platform's style with
    // that style's palette (the app's dark palette would draw its separators black on black).
    QStyle* style = QStyleFactory::create(QString::fromStdString(platform::trayMenuStyle()));
    if (style == nullptr) style = QStyleFactory::create(QStringLiteral("Fusion"));
    if (style != nullptr) {
        style->setParent(&_menu);
        _menu.setStyle(style);
        _menu.setPalette(style->standardPalette());
    }
    _icon.setIcon(appIcon());
    _icon.setToolTip(QStringLiteral("ZelkVPN"));
    // The menu is built afresh each time it opens, so "Connect" or "Disconnect" follows the
    // state the app last reported.
    QObject::connect(&_menu, &QMenu::aboutToShow, &_menu, [this] { _rebuildMenu(); });
    _icon.setContextMenu(&_menu);
    QObject::connect(&_icon, &QSystemTrayIcon::activated, &_icon, [this](QSystemTrayIcon::ActivationReason reason) {
        if (!onClick) return;
        switch (reason) {
        case QSystemTrayIcon::Trigger: onClick(TrayClick::left); break;
        case QSystemTrayIcon::Context: onClick(TrayClick::right); break;
        default: onClick(TrayClick::other); break;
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

void SystemTrayBackend::menuChanged() {
    // The app answers the menu's opening ("onMenu") while the menu is up.
    if (_menu.isVisible()) _rebuildMenu();
}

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
