#pragma once
// The on/off switch. It shows the value it is given: a click asks for the other value through
// `toggled`, and the owner sets it once the change is confirmed. A value given while the switch
// is not on screen is taken at once; one given while it shows slides over 200 ms.
//
// On, the track is filled with the primary colour and the thumb takes the colour on primary;
// off, the track is outlined and its smaller thumb takes the outline's colour (the raised and
// the outlined button of the theme).
//
// The widget is as large as the ring that marks keyboard focus around the thumb (59 x 40 for a
// 36 x 20 track), so the ring is never cut off.

#include <QWidget>

class QVariantAnimation;

namespace zelk::app::ui {

class ToggleSwitch : public QWidget {
    Q_OBJECT
public:
    explicit ToggleSwitch(bool value = false, QWidget* parent = nullptr);

    bool value() const { return _value; }
    void setValue(bool value);
    QSize sizeHint() const override { return {59, 40}; }
    // The thumb's place, 0 (off) to 1 (on).
    double position() const;

signals:
    void toggled(bool requested);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    bool _value;
    QVariantAnimation* _position;
    // Focus that came from the keyboard shows the ring; a click's focus does not.
    bool _keyboardFocus = false;
};

}  // namespace zelk::app::ui
