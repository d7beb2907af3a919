#include "app/components/paced_ticker.h"

#include <algorithm>

#include <QElapsedTimer>
#include <QSet>
#include <QTimer>

namespace zelk::app::ui {
namespace {

std::function<qint64()>& steppedNow() {
    static std::function<qint64()> now;
    return now;
}

QSet<PacedTicker*>& runningTickers() {
    static QSet<PacedTicker*> running;
    return running;
}

qint64 monotonicNow() {
    static QElapsedTimer clock = [] {
        QElapsedTimer c;
        c.start();
        return c;
    }();
    return clock.elapsed();
}

}  // namespace

PacedTicker::PacedTicker(std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), _intervalMs(interval.count()), _timer(new QTimer(this)) {
    // One shot per tick, armed again for the next: a listener may move the next one.
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &PacedTicker::_tick);
}

PacedTicker::~PacedTicker() { runningTickers().remove(this); }

qint64 PacedTicker::_now() const { return steppedNow() ? steppedNow()() : monotonicNow(); }

void PacedTicker::start() {
    _state = QAbstractAnimation::Running;
    _startedAt = _now();
    _arm();
}

void PacedTicker::pause() {
    if (_state != QAbstractAnimation::Running) return;
    _held = elapsed();
    _state = QAbstractAnimation::Paused;
    _disarm();
}

void PacedTicker::resume() {
    if (_state != QAbstractAnimation::Paused) return;
    _state = QAbstractAnimation::Running;
    _startedAt = _now() - _held;
    _arm();
}

void PacedTicker::stop() {
    _state = QAbstractAnimation::Stopped;
    _held = 0;
    _disarm();
}

qint64 PacedTicker::elapsed() const {
    switch (_state) {
    case QAbstractAnimation::Running: return _now() - _startedAt;
    case QAbstractAnimation::Paused: return _held;
    case QAbstractAnimation::Stopped: break;
    }
    return 0;
}

void PacedTicker::tickAt(qint64 elapsedMs) {
    if (_state != QAbstractAnimation::Running) return;
    _nextTick = _startedAt + elapsedMs;
    if (!steppedNow()) _timer->start(static_cast<int>(std::max<qint64>(0, _nextTick - _now())));
}

void PacedTicker::_arm() {
    runningTickers().insert(this);
    _nextTick = _now() + _intervalMs;
    if (!steppedNow()) _timer->start(static_cast<int>(_intervalMs));
}

void PacedTicker::_disarm() {
    runningTickers().remove(this);
    _timer->stop();
}

void PacedTicker::_tick() {
    // The next tick by default; a listener may move it while handling this one.
    _nextTick = _now() + _intervalMs;
    if (!steppedNow()) _timer->start(static_cast<int>(_intervalMs));
    emit ticked();
}

void PacedTicker::useSteppedTime(std::function<qint64()> now) { steppedNow() = std::move(now); }

void PacedTicker::stepAll() {
    const QList<PacedTicker*> running = runningTickers().values();
    for (PacedTicker* t : running) {
        // A tick may stop or delete another ticker.
        if (runningTickers().contains(t) && t->_now() >= t->_nextTick) t->_tick();
    }
}

bool PacedTicker::anyRunning() { return !runningTickers().isEmpty(); }

}  // namespace zelk::app::ui
