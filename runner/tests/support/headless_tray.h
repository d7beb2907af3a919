#pragma once
// A notification area without a desktop: counts adds and removes, can refuse adds, and lets a
// test click the icon and pick menu items as a user would.

#include <memory>

#include <QList>

#include "runner/tray_backend.h"

namespace zelk::runner::test {

class HeadlessTray final : public TrayBackend {
public:
    // The next `count` adds fail, as when the shell has no notification area yet.
    void failAdds(int count) { _failuresLeft = count; }

    bool add() override;
    void remove() override;

    // What happened to the icon; outlives the backend, which goes with the window.
    struct Record {
        int adds = 0;
        int removes = 0;
        bool shown = false;
    };
    std::shared_ptr<const Record> record() const { return _record; }
    int adds() const { return _record->adds; }
    int removes() const { return _record->removes; }
    bool shown() const { return _record->shown; }

    void click(TrayClick click);
    // The menu as it would open now (right click).
    QList<TrayMenuItem> openMenu();
    // Picks the item with this command from a freshly opened menu; false when it is not there.
    bool choose(int command);

private:
    int _failuresLeft = 0;
    std::shared_ptr<Record> _record = std::make_shared<Record>();
};

}  // namespace zelk::runner::test
