#pragma once
// The custom group of the server selector: the field and menu that choose one of the user's own
// servers, the "Add" button, the list of custom entries with their edit and delete buttons, and
// the add and edit dialogs.

#include <optional>

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "app/models/custom_profile_entry.h"

class QVBoxLayout;

namespace zelk::app {

class DropdownField;
class DropdownMenus;
class HomeController;

// What the add or edit dialog was saved with, untrimmed.
struct CustomServerForm {
    QString name;
    QString country;
    QString url;
};

// Shows the add dialog ("Add custom VLESS", empty fields) or, given an entry, the edit dialog
// ("Edit custom VLESS", the entry's values) above everything in `context`'s window; `typed`,
// when given, fills the fields instead (the texts of a save that was refused). The texts when
// "Save" closed it; nothing for "Cancel" or a tap outside.
QCoro::Task<std::optional<CustomServerForm>> promptCustomServer(QWidget* context, std::optional<CustomProfileEntry> editing,
                                                                std::optional<CustomServerForm> typed = std::nullopt);

class CustomServerManager : public QWidget {
    Q_OBJECT
public:
    CustomServerManager(HomeController& home, DropdownMenus& menus, QWidget* parent = nullptr);

    // Shows the state as it is now.
    void refresh();

    // The add and edit dialogs with their effects.
    QCoro::Task<> promptAddCustom();
    QCoro::Task<> promptEditCustom(CustomProfileEntry entry);

private:
    void _rebuildRows();
    void _toggleCustomMenu();
    // Waits until the error dialog a refused save raised is closed; false when there is none or
    // the manager went away meanwhile.
    QCoro::Task<bool> _errorRead();

    HomeController& _home;
    DropdownMenus& _menus;
    DropdownField* _field;
    QWidget* _rows;
    QVBoxLayout* _rowsLayout;
    QStringList _shownRows;
};

}  // namespace zelk::app
