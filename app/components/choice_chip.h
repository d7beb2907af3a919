#pragma once
// An outlined button that is one of a set of choices (the logs screen's tabs and the log
// viewer's filter chips): the selected one has the primary colour's border and a light tint of
// it; a tab not selected is outlined like the theme's outlined buttons, a chip not selected has
// a faint border.

#include <QAbstractButton>

namespace zelk::app::ui {

class ChoiceChip : public QAbstractButton {
    Q_OBJECT
public:
    // `compact`: a chip's small size; otherwise a tab's.
    ChoiceChip(const QString& text, bool compact, QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool selected() const { return _selected; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool _compact;
    bool _selected = false;
};

}  // namespace zelk::app::ui
