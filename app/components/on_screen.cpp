#include "app/components/on_screen.h"

#include <QDynamicPropertyChangeEvent>
#include <QEvent>

#include "app/components/paced_ticker.h"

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

OnScreenAnimation::OnScreenAnimation(QWidget* widget, PacedTicker* ticker)
    : QObject(widget), _widget(widget), _ticker(ticker) {
    _widget->installEventFilter(this);
    _follow();
}

QAbstractAnimation::State OnScreenAnimation::_state() const { return _animation ? _animation->state() : _ticker->state(); }

void OnScreenAnimation::setWanted(bool wanted) {
    _wanted = wanted;
    if (!wanted) {
        if (_animation) _animation->stop();
        else _ticker->stop();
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
    switch (_state()) {
    case QAbstractAnimation::Running:
        if (run) break;
        if (_animation) _animation->pause();
        else _ticker->pause();
        break;
    case QAbstractAnimation::Paused:
        if (!run) break;
        if (_animation) _animation->resume();
        else _ticker->resume();
        break;
    case QAbstractAnimation::Stopped:
        if (!run) break;
        if (_animation) _animation->start();
        else _ticker->start();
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
