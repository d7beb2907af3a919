#pragma once
// The server card of the main screen and the server selector it opens: the automatic-choice
// switch, the group toggle, and the country and city fields with their menus (the custom group's
// part is custom_servers.h). Every action goes to HomeServers; the dialog shows the state again
// after each change.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app/components/frosted.h"
#include "app/components/frosted_dialog.h"

class QPushButton;

namespace zelk::app {

namespace ui {
class ElidedLabel;
class ToggleSwitch;
}  // namespace ui

class CustomServerManager;
class DropdownField;
class DropdownMenus;
class HomeController;

// The selector's content, built once and shown again at every change of the main screen.
class ServerSelectorPanel : public QWidget {
    Q_OBJECT
public:
    ServerSelectorPanel(HomeController& home, DropdownMenus& menus, QWidget* parent = nullptr);

    void refresh();

protected:
    bool event(QEvent* event) override;

private:
    // The dialog follows its content's height (up to the window's).
    void _fitDialog();
    // Tells the dialog when the height the content needs at its width has changed.
    void _followHeight();
    void _toggleCountryMenu();
    void _toggleCityMenu();
    // A ping or a country code came in: that profile's row of an open city menu shows it.
    void _showFigures(const QString& profileId);
    bool _busy() const;

    HomeController& _home;
    DropdownMenus& _menus;
    ui::ToggleSwitch* _switch;
    QWidget* _manual;
    QPushButton* _presetGroup;
    QPushButton* _customGroup;
    QWidget* _presetBox;
    DropdownField* _countryField;
    DropdownField* _cityField;
    CustomServerManager* _custom;
    // A connection was busy when the panel was last refreshed (the fields are inert then).
    bool _shownBusy = false;
    // The height the dialog was last fitted to (-1: not yet).
    int _fittedHeight = -1;
};

// The current choice on one line and "Change", which opens the selector. Not shown while there
// are no preset servers.
class ServerCard : public ui::FrostedCard {
    Q_OBJECT
public:
    explicit ServerCard(HomeController& home, QWidget* parent = nullptr);
    ~ServerCard() override;

    // Shows the selector and waits until it is closed; then closes its menus and writes the
    // choice.
    QCoro::Task<> openServerSelectorDialog();
    // The open selector, or null.
    ui::DialogRoute* dialogRoute() const { return _route; }
    DropdownMenus& menus() const { return *_menus; }

private:
    void _render();

    HomeController& _home;
    ui::ElidedLabel* _label;
    DropdownMenus* _menus;
    QPointer<ui::DialogRoute> _route;
};

}  // namespace zelk::app
