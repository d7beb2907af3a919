#pragma once
// Animations run only while someone can see them. A widget is on screen while it is shown and
// its window is neither minimised, nor unexposed (the platform's word for a window that is
// hidden, fully covered or on another virtual desktop, where it can tell), nor marked covered
// by its host. Off screen an animation is paused where it stands and resumes from there: the
// first frame after a restore is the last one before it, which is also the picture Windows
// shows in its restore animation.

#include <QAbstractAnimation>
#include <QPointer>
#include <QWidget>
#include <QWindow>

namespace zelk::app::ui {

class PacedTicker;

// The bool property a host sets on its top-level window while the window is fully covered by
// other windows, where the platform does not report that as unexposed (Windows).
inline constexpr char kWindowCoveredProperty[] = "zelkWindowCovered";

// Whether `widget` can be seen now (see above).
bool isOnScreen(const QWidget* widget);

// Tells when `widget` comes on screen or goes off it (see above): it follows the widget's
// showing and hiding, its window's state and covered mark, and its native window's exposure.
// A child of the widget.
class OnScreenWatch : public QObject {
    Q_OBJECT
public:
    explicit OnScreenWatch(QWidget* widget);

    bool onScreen() const { return _onScreen; }
    // Follows the widget's window again (it may have been moved into another one) and tells of
    // any change since.
    void refresh();

signals:
    void onScreenChanged(bool onScreen);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _follow();
    void _check();

    QWidget* _widget;
    bool _onScreen = false;
    QPointer<QWidget> _window;
    QPointer<QWindow> _handle;
};

// Runs `animation` (or a slow animation's ticker) while it is wanted and `widget` is on screen.
// Both are the caller's and outlive this object (make it a child of the widget).
class OnScreenAnimation : public QObject {
    Q_OBJECT
public:
    OnScreenAnimation(QWidget* widget, QAbstractAnimation* animation);
    OnScreenAnimation(QWidget* widget, PacedTicker* ticker);

    // Wanted: runs now when on screen, else from when it is; not wanted: stopped.
    void setWanted(bool wanted);
    bool wanted() const { return _wanted; }

private:
    void _apply();
    QAbstractAnimation::State _state() const;

    OnScreenWatch* _watch;
    QAbstractAnimation* _animation = nullptr;
    PacedTicker* _ticker = nullptr;
    bool _wanted = false;
};

}  // namespace zelk::app::ui
