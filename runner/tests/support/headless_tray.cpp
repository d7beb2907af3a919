/*
 * Plays the notification area in tests: adds and removes are tallied in a shared record that
 * outlives the backend, failAdds makes the next adds fail before anything shows, and choose
 * reopens the menu through a right click, so each pick also reports an opening.
 */
#include "runner/tests/support/headless_tray.h"

namespace zelk::runner::test {

bool HeadlessTray::add() {
    ++_record->adds;
    if (_failuresLeft > 0) {
        --_failuresLeft;
        return false;
    }
    _record->shown = true;
    return true;
}

void HeadlessTray::remove() {
    ++_record->removes;
    _record->shown = false;
}

void HeadlessTray::click(TrayClick click) {
    if (onClick) onClick(click);
}

QList<TrayMenuItem> HeadlessTray::openMenu() {
    click(TrayClick::right);
    return menuItems ? menuItems() : QList<TrayMenuItem>{};
}

bool HeadlessTray::choose(int command) {
    for (const TrayMenuItem& item : openMenu()) {
        if (item.command == command && command != 0) {
            onMenuCommand(command);
            return true;
        }
    }
    return false;
}

}  // namespace zelk::runner::test
