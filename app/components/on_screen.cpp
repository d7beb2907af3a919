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

OnScreenWatch::OnScreenWatch(QWidget* widget) : QObject(widget), _widget(widget), _onScreen(isOnScreen(widget)) {
    _widget->installEventFilter(this);
    _follow();
}

void OnScreenWatch::refresh() {
    _follow();
    _check();
}

void OnScreenWatch::_follow() {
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

void OnScreenWatch::_check() {
    const bool now = isOnScreen(_widget);
    if (now == _onScreen) return;
    _onScreen = now;
    emit onScreenChanged(now);
}

bool OnScreenWatch::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        if (watched == _widget) refresh();
        break;
    case QEvent::WindowStateChange:
        if (watched == _window) _check();
        break;
    case QEvent::DynamicPropertyChange:
        if (watched == _window && static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kWindowCoveredProperty)
            _check();
        break;
    case QEvent::Expose:
        if (watched == _handle) _check();
        break;
    default: break;
    }
    return QObject::eventFilter(watched, event);
}

OnScreenAnimation::OnScreenAnimation(QWidget* widget, QAbstractAnimation* animation)
    : QObject(widget), _watch(new OnScreenWatch(widget)), _animation(animation) {
    connect(_watch, &OnScreenWatch::onScreenChanged, this, &OnScreenAnimation::_apply);
}

OnScreenAnimation::OnScreenAnimation(QWidget* widget, PacedTicker* ticker)
    : QObject(widget), _watch(new OnScreenWatch(widget)), _ticker(ticker) {
    connect(_watch, &OnScreenWatch::onScreenChanged, this, &OnScreenAnimation::_apply);
}

QAbstractAnimation::State OnScreenAnimation::_state() const { return _animation ? _animation->state() : _ticker->state(); }

void OnScreenAnimation::setWanted(bool wanted) {
    _wanted = wanted;
    if (!wanted) {
        if (_animation) _animation->stop();
        else _ticker->stop();
        return;
    }
    _watch->refresh();
    _apply();
}

void OnScreenAnimation::_apply() {
    const bool run = _wanted && _watch->onScreen();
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

}  // namespace zelk::app::ui
