#pragma once
// The drop-down menu every field of the app opens: items on the dark surface in a rounded frame,
// a light tint on the chosen one, a scroll bar when they do not all fit the height limit, hung
// in the window's overlay 6 pixels under its field, or over it when there is no room below.

#include <QList>
#include <QRect>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace zelk::app::ui {

// One entry of a menu: a label or content of the caller's. A selected item has a lightly tinted
// background; a disabled one shows dimmed and ignores taps.
class MenuItem : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 44;

    // A label item (its label is also its accessible name).
    MenuItem(const QString& label, bool selected, QWidget* parent = nullptr);
    // An item showing `content` (it takes it over).
    MenuItem(QWidget* content, bool selected, QWidget* parent = nullptr);

    bool isSelected() const { return _selected; }
    // The label of a label item.
    QString label() const { return _label; }
    QSize sizeHint() const override;

signals:
    void tapped();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool _selected;
    QString _label;
};

// The surface of a menu: its items in a column with an always visible scroll bar, no taller than
// the height limit.
class MenuContainer : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPadding = 4;

    MenuContainer(int heightLimit, QWidget* parent = nullptr);

    // Replaces the items (the old ones are deleted later, so one may be replaced from its own
    // tap).
    void setItems(const QList<MenuItem*>& items);
    QList<MenuItem*> items() const;
    int heightLimit() const { return _heightLimit; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int _heightLimit;
    QScrollArea* _scroll;
    QWidget* _column;
    QVBoxLayout* _itemsLayout;
};

// The gap between a field and its menu.
inline constexpr int kMenuGap = 6;

// Where a menu `height` pixels tall goes for a field at `field` in a window of `window` (both in
// the window's coordinates): as wide as the field, kMenuGap under it; over it, as far above,
// when it would run past the window's bottom there and fits above.
QRect menuGeometry(const QRect& field, int height, const QRect& window);

}  // namespace zelk::app::ui
