#pragma once
// The on/off switch. It shows the value it is given: a click asks for the other value through
// `toggled`, and the owner sets it once the change is confirmed.

#include <QWidget>

class QVariantAnimation;

namespace zelk::app::ui {

class ToggleSwitch : public QWidget {
    Q_OBJECT
public:
    explicit ToggleSwitch(bool value = false, QWidget* parent = nullptr);

    bool value() const { return _value; }
    void setValue(bool value);
    QSize sizeHint() const override { return {52, 32}; }

signals:
    void toggled(bool requested);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool _value;
    QVariantAnimation* _position;
};

}  // namespace zelk::app::ui
