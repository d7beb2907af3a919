// The shared components on the offscreen platform: the connect button's looks and taps, the
// statistics card, the frosted dialog in the window's overlay, the message bar, the switch, the
// wrapping layout and the page navigator.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPaintEvent>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "app/components/connection_button.h"
#include "app/components/flow_layout.h"
#include "app/components/frosted_dialog.h"
#include "app/components/indeterminate_bar.h"
#include "app/components/log_viewer.h"
#include "app/components/on_screen.h"
#include "app/components/overlay.h"
#include "app/components/paced_ticker.h"
#include "app/components/page_navigator.h"
#include "app/components/snackbar_host.h"
#include "app/components/spinner.h"
#include "app/components/stats_card.h"
#include "app/components/theme.h"
#include "app/components/toggle_switch.h"
#include "app/models/message_kind.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app::ui {
namespace {

using test::AnimationClock;
using test::find;
using test::settle;
using test::shot;

// A window of the product's size holding a navigator whose home page has some text, so overlays
// have something to cover.
struct Window {
    QWidget root;
    PageNavigator* nav;
    Window() {
        root.resize(420, 820);
        root.setAutoFillBackground(true);
        OverlayHost::markRoot(&root);
        auto* layout = new QVBoxLayout(&root);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new PageNavigator(&root);
        layout->addWidget(nav);
        auto* home = new QWidget;
        auto* column = new QVBoxLayout(home);
        column->setContentsMargins(24, 24, 24, 24);
        column->addWidget(makeLabel("ZELK", theme::kLogo));
        column->addWidget(makeLabel("Disconnected", theme::kBodyLarge.spaced(2)));
        column->addStretch(1);
        nav->setHome(home);
        root.show();
        settle();
    }
};

QColor pixel(QWidget* w, QPoint p) { return w->grab().toImage().pixelColor(p); }

TEST(ConnectionButton, FourLooksWithPulseAndTransition) {
    QWidget page;
    page.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&page);
    auto* button = new ConnectionButton;
    layout->addWidget(button);
    const QPoint centre = button->rect().center();
    const QPoint ring(centre.x(), centre.y() - ConnectionButton::kBody / 2 + 20);  // inside the body, off the icon

    // Disconnected: dark body, white border, no glow, no pulse.
    EXPECT_EQ(button->buttonText(), "CONNECT");
    EXPECT_FALSE(button->isPulsing());
    EXPECT_EQ(button->glowIntensity(), 0);
    shot(&page, "connect_button_disconnected");
    EXPECT_EQ(pixel(button, ring), theme::kBackground);

    // Connecting: white spinner, a weaker glow that pulses.
    button->setState(false, true);
    AnimationClock::instance().advance(900ms);  // half way up the pulse
    EXPECT_TRUE(button->isPulsing());
    EXPECT_NEAR(button->pulseValue(), 0.5, 0.02);
    EXPECT_NEAR(button->glowIntensity(), 0.3, 0.01);
    auto* spinner = find<Spinner>(button, "connectSpinner");
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_EQ(spinner->color(), QColor(Qt::white));
    shot(&page, "connect_button_connecting");

    // Connected: the body fills with white over 280 ms, the label turns black and reads DISCONNECT.
    button->setState(true, false);
    AnimationClock::instance().advance(140ms);
    const QColor midway = pixel(button, ring);
    EXPECT_GT(midway.lightness(), 60);
    EXPECT_LT(midway.lightness(), 200);
    AnimationClock::instance().advance(160ms);
    EXPECT_EQ(pixel(button, ring), QColor(Qt::white));
    EXPECT_EQ(button->buttonText(), "DISCONNECT");
    EXPECT_EQ(button->textColor(), QColor(Qt::black));
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_TRUE(button->isPulsing());  // kept running, not restarted
    EXPECT_GE(button->glowIntensity(), 0.35);
    shot(&page, "connect_button_connected");

    // Connected and busy (a disconnect under way): white body, black spinner, the connected glow.
    button->setState(true, true);
    EXPECT_EQ(spinner->color(), QColor(Qt::black));
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_GE(button->glowIntensity(), 0.35);
    AnimationClock::instance().advance(300ms);
    shot(&page, "connect_button_disconnecting");

    // Back to disconnected: the pulse stops at 0.
    button->setState(false, false);
    EXPECT_FALSE(button->isPulsing());
    EXPECT_EQ(button->pulseValue(), 0);
    AnimationClock::instance().advance(300ms);
    EXPECT_EQ(pixel(button, ring), theme::kBackground);
}

// Nothing moves where nobody can see it: the pulse, a spinner and an indeterminate bar hold
// while their window is hidden, minimised or covered, so the animation timer stops too; back on
// screen they go on, the pulse from where it stood.
TEST(OnScreenAnimation, HoldWhileTheWindowIsOffScreenAndGoOnWhenBack) {
    struct Case {
        const char* name;
        std::function<void(QWidget&)> off, back;
    };
    const Case cases[] = {
        {"closed to the tray", [](QWidget& w) { w.hide(); }, [](QWidget& w) { w.show(); }},
        {"minimised", [](QWidget& w) { w.showMinimized(); }, [](QWidget& w) { w.showNormal(); }},
        {"covered, as the host reports it", [](QWidget& w) { w.setProperty(kWindowCoveredProperty, true); },
         [](QWidget& w) { w.setProperty(kWindowCoveredProperty, false); }},
    };
    QWidget window;
    window.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&window);
    auto* button = new ConnectionButton;
    auto* spinner = new Spinner(24, 3, Qt::white);
    auto* bar = new IndeterminateBar(4, Qt::white, Qt::gray);
    for (QWidget* w : {static_cast<QWidget*>(button), static_cast<QWidget*>(spinner), static_cast<QWidget*>(bar)})
        layout->addWidget(w);
    window.show();
    settle();
    button->setState(true, false);
    AnimationClock::instance().advance(450ms);  // a quarter of the way up
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(button->isPulsing());
        ASSERT_TRUE(spinner->isTurning());
        ASSERT_TRUE(bar->isSweeping());
        c.off(window);
        settle();
        const double held = button->pulseValue();
        EXPECT_FALSE(button->isPulsing());
        EXPECT_FALSE(spinner->isTurning());
        EXPECT_FALSE(bar->isSweeping());
        EXPECT_FALSE(AnimationClock::instance().running());
        AnimationClock::instance().advance(1000ms);
        EXPECT_EQ(button->pulseValue(), held);

        c.back(window);
        settle();
        EXPECT_TRUE(button->isPulsing());
        EXPECT_TRUE(spinner->isTurning());
        EXPECT_TRUE(bar->isSweeping());
        EXPECT_NEAR(button->pulseValue(), held, 0.01);
        AnimationClock::instance().advance(180ms);  // a tenth of the way, up or down
        EXPECT_NEAR(std::abs(button->pulseValue() - held), 0.1, 0.02);
    }
    // A pulse that is no longer wanted while off screen stays stopped when back.
    window.hide();
    settle();
    button->setState(false, false);
    window.show();
    settle();
    EXPECT_FALSE(button->isPulsing());
    EXPECT_EQ(button->pulseValue(), 0);
}

// A pulse frame repaints the glow's ring only, not the body it lies under nor the shadow's margin,
// and the ring holds every pixel the pulse changes: pictures of the whole button taken along the
// pulse differ nowhere outside it.
TEST(ConnectionButton, APulseFrameRepaintsTheGlowsRingOnly) {
    struct PaintCounter : QObject {
        QRegion painted;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(e)->region();
            return false;
        }
    };
    ConnectionButton button;
    button.show();
    settle();
    button.setState(true, false);
    AnimationClock::instance().advance(400ms);  // past the look's change
    PaintCounter counter;
    button.installEventFilter(&counter);
    AnimationClock::instance().advance(160ms);
    const QRegion ring = button.glowRegion();
    EXPECT_FALSE(counter.painted.isEmpty());
    EXPECT_TRUE((counter.painted - ring).isEmpty());
    EXPECT_TRUE(QRegion(button.glowRect()).contains(ring.boundingRect()));
    const QPoint centre = button.rect().center();
    EXPECT_FALSE(ring.contains(centre));
    EXPECT_FALSE(ring.contains(centre + QPoint(0, ConnectionButton::kBody / 2 - 16)));  // inside the body's edge
    EXPECT_TRUE(ring.contains(centre + QPoint(0, ConnectionButton::kBody / 2 + 4)));    // the glow past the body
    EXPECT_FALSE(ring.contains(button.glowRect().topLeft()));                           // the square's corner
    button.removeEventFilter(&counter);

    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "connecting");
        button.setState(connected, !connected);
        find<Spinner>(&button, "connectSpinner")->hide();  // it turns inside the body: not the glow
        AnimationClock::instance().advance(400ms);
        const QImage first = button.grab().toImage();
        for (int step = 0; step < 6; ++step) {
            AnimationClock::instance().advance(300ms);  // 1800 ms: up and down across the pulse
            const QImage now = button.grab().toImage();
            ASSERT_EQ(now.size(), first.size());
            int changed = 0;
            QPoint outside(-1, -1);
            for (int y = 0; y < now.height(); ++y) {
                for (int x = 0; x < now.width(); ++x) {
                    if (now.pixel(x, y) == first.pixel(x, y)) continue;
                    ++changed;
                    if (!ring.contains(QPoint(x, y))) outside = QPoint(x, y);
                }
            }
            EXPECT_GT(changed, 0);
            EXPECT_EQ(outside, QPoint(-1, -1)) << "a pixel changed outside the ring";
        }
    }
}

// The pulse wakes the app at most ten times a second, whatever the animation timer's rate, only
// for frames it paints, and not at all once nothing animates.
TEST(ConnectionButton, ThePulseWakesOnlyForFramesItPaintsAndStopsWithTheGlow) {
    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    };
    ConnectionButton button;
    button.show();
    settle();
    auto* ticker = button.findChild<PacedTicker*>();
    ASSERT_NE(ticker, nullptr);
    int ticks = 0;
    QObject::connect(ticker, &PacedTicker::ticked, [&] { ++ticks; });
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "connecting");
        button.setState(connected, !connected);
        find<Spinner>(&button, "connectSpinner")->hide();  // it has frames of its own
        AnimationClock::instance().advance(400ms);         // past the look's change
        PaintCounter counter;
        button.installEventFilter(&counter);
        ticks = 0;
        AnimationClock::instance().advance(3600ms);  // a whole pulse, up and down
        button.removeEventFilter(&counter);
        EXPECT_GE(counter.paints, 5);
        EXPECT_LE(counter.paints, 36);
        EXPECT_EQ(ticks, counter.paints);
    }
    button.setState(false, false);
    AnimationClock::instance().advance(400ms);
    EXPECT_FALSE(AnimationClock::instance().running());
}

TEST(ConnectionButton, TapsReachTheActionOnlyOnTheIdleBody) {
    ConnectionButton button;
    button.show();
    int taps = 0;
    const QPoint centre = button.rect().center();
    test::click(&button, centre);  // no action: nothing happens
    button.setOnPressed([&] { ++taps; });
    test::click(&button, centre);
    EXPECT_EQ(taps, 1);
    test::click(&button, QPoint(2, 2));  // the glow's corner, outside the body
    test::click(&button, centre + QPoint(ConnectionButton::kBody / 2 + 4, 0));
    EXPECT_EQ(taps, 1);
    button.setState(false, true);  // busy: no taps at all
    test::click(&button, centre);
    button.setState(true, true);
    test::click(&button, centre);
    EXPECT_EQ(taps, 1);
    button.setState(true, false);
    test::click(&button, centre);
    EXPECT_EQ(taps, 2);
}

TEST(StatsCard, ShowsTheGivenFigures) {
    QWidget page;
    page.setAutoFillBackground(true);
    page.resize(420, 260);
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* card = new StatsCard;
    layout->addWidget(card);
    layout->addStretch(1);
    card->setValues(1536, int64_t(5) << 30, 3661s, 0, 1048576);
    EXPECT_EQ(find<QLabel>(card, "sessionTime")->text(), "01:01:01");
    EXPECT_EQ(find<QLabel>(card, "uploadRate")->text(), "0 B/s");
    EXPECT_EQ(find<QLabel>(card, "uploadTotal")->text(), "1.5 KB");
    EXPECT_EQ(find<QLabel>(card, "downloadRate")->text(), "1.0 MB/s");
    EXPECT_EQ(find<QLabel>(card, "downloadTotal")->text(), "5.00 GB");
    shot(&page, "stats_card");
}

QCoro::Task<> awaitInto(DialogRoute* route, QVariant* out, bool* done) {
    *out = co_await route->result();
    *done = true;
}

TEST(FrostedDialog, AwaitedInTheOverlayAndClosedByItsAction) {
    Window w;
    auto* dialog = FrostedDialog::withMessage("Connection Error",
                                              "Connection Error: Server refused connection. Check server address and port.");
    QPushButton* ok = dialog->addAction("OK", QStringLiteral("ok"));
    DialogRoute* route = DialogRoute::open(&w.root, dialog, true);
    QVariant result;
    bool done = false;
    awaitInto(route, &result, &done);
    settle();

    // A child of the window, 24 pixels from its sides, shown by a grab of the window.
    EXPECT_EQ(dialog->window(), &w.root);
    EXPECT_EQ(dialog->mapTo(&w.root, QPoint(0, 0)).x(), 24);
    EXPECT_EQ(dialog->width(), 420 - 48);
    EXPECT_EQ(OverlayHost::of(&w.root)->entries().size(), 1);
    shot(&w.root, "dialog_connection_error");

    // A press outside lands on the barrier; this dialog closes by it with no result.
    test::click(ok);
    EXPECT_TRUE(done);
    EXPECT_EQ(result.toString(), "ok");
    settle();
    EXPECT_TRUE(OverlayHost::of(&w.root)->entries().isEmpty());
}

TEST(FrostedDialog, BarrierClosesOnlyADismissibleDialog) {
    Window w;
    auto* held = FrostedDialog::withMessage("Updating...", "Starting updater, please wait.");
    DialogRoute* heldRoute = DialogRoute::open(&w.root, held, false);
    const auto entries = OverlayHost::of(&w.root)->entries();
    ASSERT_EQ(entries.size(), 1);
    test::click(entries.first(), QPoint(5, 5));
    EXPECT_TRUE(heldRoute->isOpen());
    EXPECT_FALSE(held->hasActions());
    EXPECT_GE(held->width(), FrostedDialog::kMinWidth);
    EXPECT_LT(held->width(), 420 - 48);  // without actions it keeps to its content

    auto* later = FrostedDialog::withMessage("Update available (1.5.0)", "A new version is available.");
    later->addAction("Later");
    later->addAction("Update", true);
    DialogRoute* laterRoute = DialogRoute::open(&w.root, later, true);
    QVariant result = "unset";
    bool done = false;
    awaitInto(laterRoute, &result, &done);
    ASSERT_EQ(OverlayHost::of(&w.root)->entries().size(), 2);
    shot(&w.root, "dialog_stacked");
    test::click(OverlayHost::of(&w.root)->entries().last(), QPoint(5, 5));
    EXPECT_TRUE(done);
    EXPECT_FALSE(result.isValid());
    EXPECT_TRUE(heldRoute->isOpen());
    heldRoute->close();
    settle();
    EXPECT_TRUE(OverlayHost::of(&w.root)->entries().isEmpty());
}

TEST(SnackbarHost, QueuesReplacesAndRunsItsAction) {
    Window w;
    SnackbarHost* bar = SnackbarHost::of(&w.root);
    EXPECT_EQ(SnackbarHost::of(w.nav), bar);  // one for the whole window
    bar->showMessage({.text = "first"});
    bar->showMessage({.text = "second"});
    EXPECT_EQ(bar->currentText(), "first");
    EXPECT_EQ(bar->queued(), 1);
    bar->hideCurrent();
    EXPECT_EQ(bar->currentText(), "second");
    EXPECT_EQ(bar->geometry().bottom(), w.root.height() - 1);
    EXPECT_EQ(bar->width(), w.root.width());

    bar->showMessage({.text = "queued"});
    bar->replaceWith({.text = "Failed to update Kill Switch setting", .background = theme::kMessageFailure});
    EXPECT_EQ(bar->currentText(), "Failed to update Kill Switch setting");
    EXPECT_EQ(bar->queued(), 0);
    shot(&w.root, "snackbar_failure");

    int dismissed = 0;
    bar->replaceWith({.text = "Scheduled maintenance tonight",
                      .background = QColor(0x2F, 0x50, 0x68),
                      .actionLabel = "Dismiss",
                      .onAction = [&] { ++dismissed; },
                      .duration = 0ms});
    // A dialog opened now covers the bar.
    DialogRoute* route = DialogRoute::open(&w.root, FrostedDialog::withMessage("Title", "Body"), true);
    QWidget* entry = OverlayHost::of(&w.root)->entries().first();
    EXPECT_GT(w.root.children().indexOf(entry), w.root.children().indexOf(bar));
    route->close();
    settle();
    shot(&w.root, "snackbar_with_action");
    test::click(find<QPushButton>(bar, "snackbarAction"));
    EXPECT_EQ(dismissed, 1);
    EXPECT_FALSE(bar->isShowing());
}

TEST(ToggleSwitch, AsksForTheOtherValueAndShowsWhatItIsGiven) {
    QWidget page;
    page.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&page);
    auto* off = new ToggleSwitch(false);
    auto* on = new ToggleSwitch(true);
    auto* disabled = new ToggleSwitch(true);
    disabled->setEnabled(false);
    for (auto* s : {off, on, disabled}) row->addWidget(s);
    QList<bool> asked;
    QObject::connect(off, &ToggleSwitch::toggled, [&](bool v) { asked.append(v); });
    test::click(off);
    EXPECT_EQ(asked, QList<bool>{true});
    EXPECT_FALSE(off->value());  // unchanged until the owner confirms
    off->setValue(true);
    AnimationClock::instance().advance(250ms);
    test::click(off);
    EXPECT_EQ(asked, (QList<bool>{true, false}));
    off->setValue(false);
    AnimationClock::instance().advance(250ms);
    shot(&page, "switches_off_on_disabled");
}

TEST(ToggleSwitch, AValueGivenBeforeItShowsIsTakenAtOnceAndOneGivenOnScreenSlides) {
    QWidget page;
    page.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&page);
    auto* preset = new ToggleSwitch(false);
    row->addWidget(preset);
    preset->setValue(true);  // as a dialog built from the state sets it, before it opens
    page.show();
    settle();
    EXPECT_EQ(preset->position(), 1.0);

    preset->setValue(false);  // on screen: the thumb moves over 200 ms
    EXPECT_EQ(preset->position(), 1.0);
    AnimationClock::instance().advance(100ms);
    EXPECT_GT(preset->position(), 0.0);
    EXPECT_LT(preset->position(), 1.0);
    AnimationClock::instance().advance(150ms);
    EXPECT_EQ(preset->position(), 0.0);

    // The focus ring of the keyboard fits inside the widget; a click's focus shows none.
    EXPECT_GE(preset->height(), 40);
    EXPECT_GE(preset->width(), 59);
    auto* second = new ToggleSwitch(true);
    row->addWidget(second);
    settle();
    QApplication::setActiveWindow(&page);
    test::click(preset);
    ASSERT_TRUE(preset->hasFocus());
    QTest::keyClick(preset, Qt::Key_Tab);
    ASSERT_TRUE(second->hasFocus());
    settle();
    shot(&page, "switch_keyboard_focus");
}

TEST(MessageBar, TextContrastsWithEveryBackgroundTheScreensUse) {
    Window w;
    SnackbarHost* bar = SnackbarHost::of(&w.root);
    struct Case {
        const char* name;
        QColor background;
    };
    // The bar's own colours, then the notification colours of the toasts: one family, white text.
    const Case cases[] = {
        {"default", theme::kMessageDefault},
        {"failure (red)", theme::kMessageFailure},
        {"success (green)", theme::kMessageSuccess},
        {"warning (orange)", theme::kMessageWarning},
        {"neutral (grey)", theme::kMessageNeutral},
        {"primary", *theme::messageBackground(MessageKind::primary)},
        {"critical", theme::noticeColor(NoticeImportance::critical)},
        {"warn", theme::noticeColor(NoticeImportance::warning)},
        {"info", theme::noticeColor(NoticeImportance::info)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bar->replaceWith({.text = "Kill Switch enabled - Traffic will be blocked if VPN drops", .background = c.background});
        const QColor text = find<QLabel>(bar, "snackbarText")->palette().color(QPalette::WindowText);
        EXPECT_EQ(text, QColor(Qt::white));
        EXPECT_GE(contrastRatio(text, c.background), 4.5) << text.name().toStdString();
    }
    // The notifications' colours are members of the family.
    EXPECT_EQ(theme::noticeColor(NoticeImportance::critical), QColor(0x8B, 0x2F, 0x2F));
    EXPECT_EQ(theme::noticeColor(NoticeImportance::warning), QColor(0x8A, 0x6A, 0x2F));
    EXPECT_EQ(theme::noticeColor(NoticeImportance::info), QColor(0x2F, 0x50, 0x68));
    // The ratio is WCAG's: #767676 is the lightest grey white text reads on at 4.5:1.
    EXPECT_NEAR(contrastRatio(Qt::white, QColor(0x76, 0x76, 0x76)), 4.54, 0.01);
    EXPECT_NEAR(contrastRatio(Qt::white, Qt::black), 21.0, 1e-9);
    bar->replaceWith(
        {.text = "Kill Switch enabled - Traffic will be blocked if VPN drops", .background = theme::kMessageWarning});
    shot(&w.root, "snackbar_warning");
    bar->replaceWith({.text = "Server imported successfully", .background = theme::kMessageSuccess});
    shot(&w.root, "snackbar_success");
    bar->replaceWith({.text = "Kill Switch disabled", .background = theme::kMessageNeutral});
    shot(&w.root, "snackbar_neutral");
    bar->replaceWith({.text = "Log copied"});
    shot(&w.root, "snackbar_plain");
}

// The texts and controls of the theme against the ground they are drawn on: WCAG's 4.5:1 for
// text, 3:1 for disabled text that must stay legible and for the parts of a control that tell
// its state.
TEST(Contrast, EveryTextAndControlOnItsGround) {
    const QColor dialog = theme::dialogSurface();
    const QColor disabledField = over(theme::kDropdownFillDisabled, dialog);
    struct Case {
        const char* name;
        QColor foreground;  // may be translucent: laid over the ground
        QColor ground;      // opaque
        double minimum;
    };
    const Case cases[] = {
        {"dialog title", theme::kOnBackground, dialog, 4.5},
        {"dialog message", theme::kSecondary, dialog, 4.5},
        {"dialog small print", theme::kTextHint, dialog, 4.5},
        {"disabled drop-down field text", theme::kTextDisabled, disabledField, 3.0},
        {"error screen: Current directory", theme::kTextOnLightQuiet, theme::kAlertBackground, 4.5},
        {"error screen: text", theme::kTextOnLight, theme::kAlertBackground, 4.5},
        {"banner message, critical", theme::kTextOnNotice,
         over(withOpacity(theme::noticeColor(NoticeImportance::critical), 0.85), theme::kBackground), 4.5},
        {"banner message, warn", theme::kTextOnNotice,
         over(withOpacity(theme::noticeColor(NoticeImportance::warning), 0.85), theme::kBackground), 4.5},
        {"banner message, info", theme::kTextOnNotice,
         over(withOpacity(theme::noticeColor(NoticeImportance::info), 0.85), theme::kBackground), 4.5},
        {"switch on: track on the page", theme::kSwitchTrackOn, theme::kBackground, 3.0},
        {"switch on: thumb on its track", theme::kSwitchThumbOn, theme::kSwitchTrackOn, 3.0},
        {"switch off: outline on the page", theme::kSwitchOutlineOff, theme::kBackground, 3.0},
        {"switch off: outline in a dialog", theme::kSwitchOutlineOff, dialog, 3.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GE(contrastRatio(over(c.foreground, c.ground), c.ground), c.minimum);
    }
    // On and off differ at a glance: the on track against the off one (the page through it).
    EXPECT_GE(contrastRatio(theme::kSwitchTrackOn, theme::kBackground), 15.0);
    EXPECT_EQ(over(QColor(255, 255, 255, 0), theme::kBackground), theme::kBackground);
}

TEST(MessageBar, HeldMessagesWaitAndFollowOnceReleased) {
    Window w;
    SnackbarHost* bar = SnackbarHost::of(&w.root);
    bar->showMessage({.text = "shown first"});
    bar->setHeld(true);
    EXPECT_FALSE(bar->isVisible());
    bar->showMessage({.text = "Scheduled maintenance tonight", .actionLabel = "Dismiss", .duration = 0ms});
    EXPECT_FALSE(bar->isShowing());
    EXPECT_FALSE(bar->isVisible());
    bar->setHeld(false);
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->currentText(), "shown first");
    bar->hideCurrent();
    EXPECT_EQ(bar->currentText(), "Scheduled maintenance tonight");
}

TEST(FrostedDialog, DimsTheWindowAndKeepsItsTextReadableOverABrightBackdrop) {
    Window w;
    // Something bright and changing beneath the dialog: a white block.
    auto* block = new QLabel(&w.root);
    block->setAutoFillBackground(true);
    QPalette white = block->palette();
    white.setColor(QPalette::Window, Qt::white);
    block->setPalette(white);
    block->setGeometry(0, 300, 420, 220);
    block->show();
    auto* dialog = FrostedDialog::withMessage("Connection Error", "Failed to import VLESS URL to core.");
    dialog->addAction("OK");
    DialogRoute* route = DialogRoute::open(&w.root, dialog, true);
    settle();
    // Around the dialog the window is dimmed; beneath it the blur is held dark enough for the
    // dialog's dimmest text (white at 54 %) to keep 4.5:1.
    EXPECT_LT(pixel(&w.root, QPoint(5, 310)).lightness(), 140);
    const QImage backdrop = dialog->backdrop();
    ASSERT_FALSE(backdrop.isNull());
    double brightest = 0;
    for (int y = 0; y < backdrop.height(); y += 4)
        for (int x = 0; x < backdrop.width(); x += 4)
            brightest = std::max(brightest, relativeLuminance(backdrop.pixelColor(x, y)));
    EXPECT_LE(brightest, theme::kDialogBackdropMaxLuminance + 0.002);
    // Nor does the white block show through as a shape behind the text: the dialog's surface
    // over it is all but the one it has over the plain page.
    const QPoint clear = dialog->mapTo(&w.root, QPoint(dialog->width() - 30, dialog->height() / 2));
    EXPECT_LE(contrastRatio(pixel(&w.root, clear), theme::dialogSurface()), 1.15);
    shot(&w.root, "dialog_over_bright_window");

    // The backdrop follows what changes beneath the open dialog.
    white.setColor(QPalette::Window, QColor(0xCF, 0x66, 0x79));
    block->setPalette(white);
    block->update();
    settle();
    AnimationClock::instance().advance(std::chrono::milliseconds(FrostedDialog::kBackdropRefreshMs + 50));
    settle();
    EXPECT_NE(dialog->backdrop(), backdrop);
    route->close();
}

TEST(LogViewer, TheLoadingRingThenEveryLevelsBadge) {
    QWidget page;
    page.resize(420, 820);
    page.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&page);
    layout->setContentsMargins(0, 8, 0, 0);
    auto* viewer = new LogViewer;
    layout->addWidget(viewer);
    viewer->setLogs({}, true);
    page.show();
    AnimationClock::instance().advance(300ms);
    EXPECT_TRUE(test::findVisible(viewer, "logsLoading"));
    EXPECT_FALSE(test::findVisible(viewer, "logList"));
    shot(&page, "log_viewer_loading");

    // The core sends no trace lines; a trace entry still gets its own badge, under "All" only.
    const QDateTime t(QDate(2024, 5, 1), QTime(9, 5, 7, 987));
    const QList<LogEntry> logs{{t, LogLevel::error, "[xray-error] dial failed"},
                               {t, LogLevel::warning, "[xray-access] slow handshake"},
                               {t, LogLevel::info, "[xray-access] accepted tcp:www.example.com:443"},
                               {t, LogLevel::debug, "[xray-access] dns: resolved example.org"},
                               {t, LogLevel::trace, "[xray-access] read 512 bytes"}};
    viewer->setLogs(logs, false);
    settle();
    EXPECT_FALSE(test::findVisible(viewer, "logsLoading"));
    EXPECT_EQ(viewer->shownEntries().size(), 5);
    shot(&page, "log_viewer_levels");
    viewer->selectFilter("Debug");
    EXPECT_EQ(viewer->shownEntries().size(), 1);
}

TEST(FlowLayout, WrapsWhenTheRowIsFull) {
    QWidget box;
    auto* flow = new FlowLayout(8, 6, Qt::AlignLeft, &box);
    QList<QWidget*> items;
    for (int i = 0; i < 3; ++i) {
        auto* item = new QWidget;
        item->setFixedSize(100, 40);
        flow->addWidget(item);
        items.append(item);
    }
    box.resize(320, flow->heightForWidth(320));
    box.show();
    settle();
    EXPECT_EQ(items[1]->pos(), QPoint(108, 0));
    EXPECT_EQ(items[2]->pos(), QPoint(216, 0));
    EXPECT_EQ(flow->heightForWidth(320), 40);
    EXPECT_EQ(flow->heightForWidth(250), 86);
    box.resize(250, 86);
    settle();
    EXPECT_EQ(items[2]->pos(), QPoint(0, 46));
}

QCoro::Task<> pushInto(PageNavigator* nav, QWidget* page, QVariant* out, bool* done) {
    *out = co_await nav->push(page);
    *done = true;
}

TEST(PageNavigator, APushIsAwaitedUntilItsPageIsPopped) {
    Window w;
    QVariant result;
    bool done = false;
    QPointer<QWidget> page = new QLabel("Configuration");
    pushInto(w.nav, page, &result, &done);
    EXPECT_EQ(w.nav->depth(), 2);
    EXPECT_EQ(w.nav->currentWidget(), page);
    EXPECT_FALSE(done);
    w.nav->pop(true);
    settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, QVariant(true));
    EXPECT_EQ(w.nav->depth(), 1);
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(page.isNull());
    w.nav->pop(false);  // the home page stays
    EXPECT_EQ(w.nav->depth(), 1);
}

}  // namespace
}  // namespace zelk::app::ui
