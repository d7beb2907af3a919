#include "app/components/on_screen.h"

#include <QDynamicPropertyChangeEvent>
#include <QEvent>

namespace zelk::app::ui {

bool isOnScreen(const QWidget* widget) {
    if (!widget->isVisible()) return false;
    const QWidget* window = widget->window();
    if (window->isMinimized() || window->property(kWindowCoveredProperty).toBool()) return false;
    const QWindow* handle = window->windowHandle();
    return handle != nullptr && handle->isExposed();
}

OnScreenAnimation::OnScreenAnimation(QWidget* widget, QAbstractAnimation* animation)
    : QObject(widget), _widget(widget), _animation(animation) {
    _widget->installEventFilter(this);
    _follow();
}

void OnScreenAnimation::setWanted(bool wanted) {
    _wanted = wanted;
    if (!wanted) {
        _animation->stop();
        return;
    }
    _follow();
    _apply();
}

void OnScreenAnimation::_follow() {
    QWidget* window = _widget->window();
    if (window != _window) {
        if (_window && _window != _widget) _window->removeEventFilter(this);
        _window = window;
        if (window != _widget) window->installEventFilter(this);
    }
    QWindow* handle = window->windowHandle();
    if (handle != _handle) {
        if (_handle) _handle->removeEventFilter(this);
        _handle = handle;
        if (handle != nullptr) handle->installEventFilter(this);
    }
}

void OnScreenAnimation::_apply() {
    const bool run = _wanted && isOnScreen(_widget);
    switch (_animation->state()) {
    case QAbstractAnimation::Running:
        if (!run) _animation->pause();
        break;
    case QAbstractAnimation::Paused:
        if (run) _animation->resume();
        break;
    case QAbstractAnimation::Stopped:
        if (run) _animation->start();
        break;
    }
}

bool OnScreenAnimation::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        if (watched == _widget) {
            _follow();
            _apply();
        }
        break;
    case QEvent::WindowStateChange:
        if (watched == _window) _apply();
        break;
    case QEvent::DynamicPropertyChange:
        if (watched == _window && static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kWindowCoveredProperty)
            _apply();
        break;
    case QEvent::Expose:
        if (watched == _handle) _apply();
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace zelk::app::ui
