#pragma once
// The notification-area icon as the tray logic sees it: put up or taken down, clicked, and a
// menu whose items are asked for each time it opens. QSystemTrayIcon serves in the product; a
// headless fake drives the same logic in tests.

#include <functional>

#include <QList>
#include <QString>

namespace zelk::runner {

struct TrayMenuItem {
    int command = 0;  // 0: a separator
    QString text;
    bool operator==(const TrayMenuItem&) const = default;
};

enum class TrayClick { left, right, other };

class TrayBackend {
public:
    virtual ~TrayBackend() = default;

    // Puts the icon (tooltip "ZelkVPN") into the notification area; true when it is there.
    virtual bool add() = 0;
    virtual void remove() = 0;
    // What menuItems() gives has changed: a menu open now shows the new items.
    virtual void menuChanged() {}

    // Wired by the tray logic.
    std::function<void(TrayClick)> onClick;
    std::function<void(int command)> onMenuCommand;
    std::function<QList<TrayMenuItem>()> menuItems;
};

}  // namespace zelk::runner
