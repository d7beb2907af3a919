#pragma once
// The indeterminate circular progress indicator: an arc that grows, shrinks and turns.

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace zelk::app::ui {

class Spinner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCycleMs = 1333;

    Spinner(int diameter, double stroke, QColor color, QWidget* parent = nullptr);

    void setColor(QColor color);
    QColor color() const { return _color; }
    QSize sizeHint() const override { return {_diameter, _diameter}; }

    // The arc turns only while it can be seen.
    bool isTurning() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int _diameter;
    double _stroke;
    QColor _color;
    QVariantAnimation* _turn;
};

}  // namespace zelk::app::ui
