#pragma once
// The clock of a slow animation that wakes the program no more often than its picture can
// change. Qt's animation timer ticks at 60 Hz while any animation runs; a glow that moves a pixel
// by one level every few tens of milliseconds needs a fraction of those wake-ups.

#include <chrono>
#include <functional>

#include <QAbstractAnimation>
#include <QObject>

class QTimer;

namespace zelk::app::ui {

// Time that runs while started, holds while paused and is 0 while stopped; `ticked` comes once per
// interval while it runs, or when the listener asked for the next one (tickAt), and no timer is
// armed otherwise.
class PacedTicker : public QObject {
    Q_OBJECT
public:
    PacedTicker(std::chrono::milliseconds interval, QObject* parent);
    ~PacedTicker() override;

    QAbstractAnimation::State state() const { return _state; }
    void start();   // from 0
    void pause();   // holds the time
    void resume();  // goes on from the held time
    void stop();    // back to 0
    // Milliseconds of running time.
    qint64 elapsed() const;
    // The next tick comes when the running time reaches `elapsedMs` (at once when it has), in
    // place of one interval after the last; a listener of `ticked` may call it to skip the
    // ticks at which it would have nothing to do.
    void tickAt(qint64 elapsedMs);

    // Tests: time comes from `now` (milliseconds) and ticks only from stepAll, which ticks every
    // running ticker whose interval has passed; no real timer is armed.
    static void useSteppedTime(std::function<qint64()> now);
    static void stepAll();
    // Some ticker is running (its timer would wake the program).
    static bool anyRunning();

signals:
    void ticked();

private:
    qint64 _now() const;
    void _arm();
    void _disarm();
    void _tick();

    const qint64 _intervalMs;
    QTimer* _timer;
    QAbstractAnimation::State _state = QAbstractAnimation::Stopped;
    qint64 _startedAt = 0;  // clock time at which the running time was 0
    qint64 _held = 0;       // running time while paused
    qint64 _nextTick = 0;   // clock time of the next tick (stepped time)
};

}  // namespace zelk::app::ui
