#pragma once
// The notification-area icon through QSystemTrayIcon.

#include <QMenu>
#include <QSystemTrayIcon>

#include "runner/tray_backend.h"

namespace zelk::runner {

class SystemTrayBackend final : public TrayBackend {
public:
    SystemTrayBackend();
    ~SystemTrayBackend() override;

    // False when the desktop has no notification area (then a later call tries again).
    bool add() override;
    void remove() override;
    void menuChanged() override;

    // The popup menu, filled from menuItems each time it opens.
    QMenu& menu() { return _menu; }

private:
    void _rebuildMenu();

    QSystemTrayIcon _icon;
    QMenu _menu;
};

}  // namespace zelk::runner
