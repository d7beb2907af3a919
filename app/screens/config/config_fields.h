#pragma once
// The configuration screen's form controls: the filled text field with its label, hint and
// error line, the drop-down field whose menu opens in the window's overlay, the switch card,
// the collapsible section, the label-and-value row and the button with an icon.

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "app/components/theme.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace zelk::app {

namespace ui {
class IconView;
class OverlayEntry;
class ToggleSwitch;
}  // namespace ui

namespace config_ui {

// A filled field: the label and the typed text in a shaded box with an underline, the hint
// while it is empty, and the check's error in red on up to two lines beneath.
class TextField : public QWidget {
    Q_OBJECT
public:
    TextField(const QString& label, const QString& hint, int maxLines = 1, QWidget* parent = nullptr);

    QString text() const;
    // Leaves the cursor where it is when the text is already this one.
    void setText(const QString& text);
    void setError(const QString& error);
    QString error() const;
    // The editor itself (a line edit, or a plain text edit for several lines).
    QWidget* editor() const;

signals:
    void edited(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Box;
    Box* _box;
    QLabel* _label;
    QLineEdit* _line = nullptr;
    QPlainTextEdit* _lines = nullptr;
    QLabel* _error;
};

// A filled field showing the chosen item; a click opens the list of items under it in the
// window's overlay, and a choice is reported through `chosen`.
class DropdownField : public QWidget {
    Q_OBJECT
public:
    DropdownField(const QString& label, QStringList items, QWidget* parent = nullptr);

    void setValue(const QString& value);
    QString value() const;
    QStringList items() const { return _items; }
    bool menuOpen() const;
    // Opens the menu (what a click does).
    void openMenu();

    QSize sizeHint() const override;

signals:
    void chosen(const QString& item);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString _label;
    QStringList _items;
    QString _value;
    QPointer<ui::OverlayEntry> _menu;
};

// A frosted card with a title, a subtitle and a switch at the end.
class SwitchCard : public QWidget {
    Q_OBJECT
public:
    SwitchCard(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    ui::ToggleSwitch* toggle() const { return _switch; }

private:
    ui::ToggleSwitch* _switch;
};

// A header with a title and an arrow that shows and hides the body under it; collapsed at first.
class ExpansionSection : public QWidget {
    Q_OBJECT
public:
    ExpansionSection(const QString& title, QWidget* body, QWidget* parent = nullptr);

    bool expanded() const;
    void setExpanded(bool expanded);
    QWidget* header() const { return _header; }

private:
    QWidget* _header;
    ui::IconView* _arrow;
    QWidget* _body;
};

// A row of a label on the left and a value aligned to the right; gives the value's label.
QLabel* addStatusRow(QVBoxLayout* layout, const QString& label, const QString& objectName);

// A themed button with an icon before its text.
QPushButton* makeIconButton(char16_t glyph, const QString& text, ui::ButtonVariant variant);
// A small heading in capitals over a group of controls.
QLabel* makeHeading(const QString& text);

}  // namespace config_ui
}  // namespace zelk::app
