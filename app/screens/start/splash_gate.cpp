#include "app/screens/start/splash_gate.h"

#include <QCoro/QCoroSignal>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPauseAnimation>
#include <QPointer>
#include <QVariantAnimation>

#include "app/components/motion.h"
#include "app/components/on_screen.h"
#include "app/components/snackbar_host.h"
#include "app/components/theme.h"
#include "app/services/background.h"
#include "app/services/wait_at_most.h"

namespace zelk::app {

using namespace ui;

// The cover: the background colour with, while the gate plays, the "ZELK" word mark and 16
// pixels below it the loading bar, faded and scaled together.
class SplashGate::Cover final : public QWidget {
public:
    explicit Cover(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("gateCover"));
        logo = motion::unitAnimation(this, kLogoMs);
        logo->setCurrentTime(0);
        bar = motion::unitAnimation(this, kBarCycleMs);
        bar->setLoopCount(-1);
        for (auto* a : {logo, bar}) connect(a, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
        barRun = new OnScreenAnimation(this, bar);
        barRun->setWanted(true);
    }

    double logoValue() const { return logo->currentValue().isValid() ? logo->currentValue().toDouble() : 0.0; }

    QVariantAnimation* logo;
    QVariantAnimation* bar;
    OnScreenAnimation* barRun;
    bool empty = false;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), theme::kBackground);
        if (empty) return;
        const double t = logoValue();
        const double scale = 0.96 + 0.04 * motion::easeOut().valueForProgress(t);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(motion::easeInOut().valueForProgress(t));
        const QFont font = theme::kLogo.font();
        const QFontMetricsF fm(font);
        const double textHeight = fm.height();
        const double total = textHeight + 16 + 3;
        p.translate(QRectF(rect()).center());
        p.scale(scale, scale);
        p.setFont(font);
        p.setPen(theme::kLogo.color);
        p.drawText(QRectF(-width() / 2.0, -total / 2, width(), textHeight), Qt::AlignCenter, QStringLiteral("ZELK"));
        // The bar: a 140 x 3 track and a 40-pixel segment entering at the left and leaving at
        // the right once per cycle.
        const QRectF track(-70, -total / 2 + textHeight + 16, 140, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::kStartProgressTrack);
        p.drawRoundedRect(track, 4, 4);
        const double v = bar->currentValue().isValid() ? bar->currentValue().toDouble() : 0.0;
        p.setClipRect(track);
        p.setBrush(theme::kStartProgress);
        p.drawRoundedRect(QRectF(track.left() + v * 140 - 40, track.top(), 40, 3), 4, 4);
    }
};

SplashGate::SplashGate(QWidget* mainScreen, std::function<QCoro::Task<bool>()> mandatoryUpdatePending,
                       std::chrono::milliseconds checkLimit, QWidget* parent)
    : QWidget(parent), _main(mainScreen), _check(std::move(mandatoryUpdatePending)), _checkLimit(checkLimit) {
    setObjectName(QStringLiteral("splashGate"));
    mainScreen->setParent(this);
    _fade = new QGraphicsOpacityEffect(mainScreen);
    _fade->setOpacity(0);
    mainScreen->setGraphicsEffect(_fade);
    _reveal = motion::unitAnimation(this, kRevealMs, motion::easeOut());
    connect(_reveal, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        _fade->setOpacity(v.toDouble());
        // Fully shown, the main screen is drawn directly again.
        _fade->setEnabled(v.toDouble() < 1.0);
    });
    _cover = new Cover(this);
    _cover->raise();
    startInBackground(_startBoot(), QStringLiteral("Start gate failed: "));
}

double SplashGate::mainOpacity() const { return _fade->isEnabled() ? _fade->opacity() : 1.0; }

void SplashGate::showEvent(QShowEvent*) {
    // Shown: the gate is in the app's root by now, where the message bar lives.
    if (!_revealed) _holdMessages(true);
}

void SplashGate::_holdMessages(bool held) { SnackbarHost::of(this)->setHeld(held); }

void SplashGate::resizeEvent(QResizeEvent*) {
    _main->setGeometry(rect());
    _cover->setGeometry(rect());
}

QCoro::Task<> SplashGate::_startBoot() {
    const QPointer<SplashGate> self(this);
    QVariantAnimation* logo = _cover->logo;
    logo->setDirection(QAbstractAnimation::Forward);
    logo->start();
    co_await qCoro(logo, &QAbstractAnimation::finished);
    if (!self) co_return;
    auto* pause = new QPauseAnimation(kPauseMs, this);
    pause->start();
    // Deleted only once its end has been seen: a pause that deletes itself when it stops is gone
    // before the queued wake-up of its finished signal arrives, and the boot would never go on.
    co_await qCoro(pause, &QAbstractAnimation::finished);
    if (!self) co_return;
    pause->deleteLater();

    // The check has no time limit of its own; the gate opens after its own bound.
    bool held = false;
    if (_check) {
        QCoro::Task<bool> check = _check();
        const std::optional<bool> answer = co_await waitAtMost(std::move(check), _checkLimit);
        if (!self) co_return;
        held = answer.value_or(false);
    }
    if (held) {
        _held = true;
        _cover->empty = true;
        _cover->barRun->setWanted(false);
        _cover->update();
        co_return;
    }
    logo->setDirection(QAbstractAnimation::Backward);
    logo->start();
    co_await qCoro(logo, &QAbstractAnimation::finished);
    if (!self) co_return;
    _revealed = true;
    _cover->barRun->setWanted(false);
    _cover->hide();
    _holdMessages(false);
    motion::animateTo(_reveal, 1.0);
    emit revealedChanged();
}

}  // namespace zelk::app
