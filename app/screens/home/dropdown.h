#pragma once
// The server selector's drop-down parts: the bordered field that opens a menu, the three menus
// that float in the window's overlay by their fields, and the flag badge of a country code.

#include <array>
#include <functional>
#include <optional>

#include <QPointer>
#include <QWidget>

#include "app/components/drop_menu.h"

namespace zelk::app {

namespace ui {
class ElidedLabel;
class IconView;
class OverlayEntry;
}  // namespace ui

// A bordered box with one line of text, cut with an ellipsis, and a down-arrow. A disabled field
// shows both dimmed and ignores taps.
class DropdownField : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 48;

    explicit DropdownField(QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    QSize sizeHint() const override;

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ui::ElidedLabel* _label;
    ui::IconView* _arrow;
};

// The menus' items and surface are the app's shared ones.
using ui::MenuContainer;
using ui::MenuItem;

// The three menus of the selector (country, city, custom). At most one is open in practice;
// each sits in its own overlay entry whose transparent barrier covers the window and closes all
// of them when tapped.
class DropdownMenus : public QObject {
    Q_OBJECT
public:
    enum Menu { country = 0, city = 1, custom = 2 };

    explicit DropdownMenus(QObject* parent = nullptr);
    ~DropdownMenus() override;

    bool isOpen(Menu menu) const;
    // Opens the menu under `field` when it is closed (and the field is laid out), else closes all
    // menus. `fill` puts the items into the menu; it runs again at every refresh().
    void toggle(Menu menu, QWidget* field, std::function<void(MenuContainer*)> fill);
    // Fills every open menu again from the current state.
    void refresh();
    void closeAll();
    // The open menu's surface, or null.
    MenuContainer* container(Menu menu) const;

private:
    void _open(Menu menu, QWidget* field, std::function<void(MenuContainer*)> fill);

    struct Open {
        QPointer<ui::OverlayEntry> entry;
        QPointer<MenuContainer> container;
        std::function<void(MenuContainer*)> fill;
    };
    std::array<Open, 3> _menus;
};

// A small bordered box with the flag of a two-letter code, "??" for anything else.
class CountryBadge : public QWidget {
    Q_OBJECT
public:
    explicit CountryBadge(const std::optional<QString>& code, QWidget* parent = nullptr);

    void setCode(const std::optional<QString>& code);
    QString text() const { return _text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _text;
};

}  // namespace zelk::app
