#pragma once
// The start gate: the main screen lies beneath a cover from the first frame (so its start-up
// work begins at once) while the cover plays the logo and asks once whether an update must be
// installed; then the logo plays out and the main screen fades in. A mandatory update keeps the
// main screen hidden under an empty cover; its dialog shows above it. While the cover is up the
// app's message bar is held: only dialogs show over the cover.

#include <chrono>
#include <functional>

#include <QCoro/QCoroTask>
#include <QWidget>

class QGraphicsOpacityEffect;
class QVariantAnimation;

namespace zelk::app {

class SplashGate : public QWidget {
    Q_OBJECT
public:
    static constexpr int kLogoMs = 600;
    static constexpr int kPauseMs = 250;
    static constexpr int kBarCycleMs = 1200;
    static constexpr int kRevealMs = 500;

    // `mainScreen` becomes the gate's bottom layer. `mandatoryUpdatePending` checks for an update
    // and gives true when one must be installed (and has been handed to the main screen's
    // dialog); it is waited for at most `checkLimit`, after which the gate opens.
    SplashGate(QWidget* mainScreen, std::function<QCoro::Task<bool>()> mandatoryUpdatePending,
               std::chrono::milliseconds checkLimit, QWidget* parent = nullptr);

    bool revealed() const { return _revealed; }
    bool heldForUpdate() const { return _held; }
    // The main screen's opacity (0 hidden, 1 shown).
    double mainOpacity() const;

signals:
    void revealedChanged();

protected:
    void resizeEvent(QResizeEvent*) override;
    void showEvent(QShowEvent*) override;

private:
    QCoro::Task<> _startBoot();
    void _holdMessages(bool held);

    QWidget* _main;
    QGraphicsOpacityEffect* _fade;
    QVariantAnimation* _reveal;
    class Cover;
    Cover* _cover;
    std::function<QCoro::Task<bool>()> _check;
    std::chrono::milliseconds _checkLimit;
    bool _revealed = false;
    bool _held = false;
};

}  // namespace zelk::app
