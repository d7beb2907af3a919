#pragma once
// The thin indeterminate progress bar: two segments sweeping left to right over a faint track.

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace zelk::app::ui {

class IndeterminateBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kCycleMs = 1800;

    IndeterminateBar(int height, QColor bar, QColor track, QWidget* parent = nullptr);

    QSize sizeHint() const override { return {100, _height}; }

    // The segments sweep only while the bar can be seen.
    bool isSweeping() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int _height;
    QColor _bar;
    QColor _track;
    QVariantAnimation* _sweep;
};

}  // namespace zelk::app::ui
