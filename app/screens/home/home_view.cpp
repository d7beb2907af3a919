#include "app/screens/home/home_view.h"

#include <algorithm>
#include <utility>

#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>

#include "app/components/app_bar.h"
#include "app/components/connection_button.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/on_screen.h"
#include "app/components/page_layout.h"
#include "app/components/page_navigator.h"
#include "app/components/snackbar_host.h"
#include "app/components/stats_card.h"
#include "app/components/theme.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_notices.h"
#include "app/screens/home/home_servers.h"
#include "app/screens/home/home_telemetry.h"
#include "app/screens/home/server_selector.h"
#include "app/screens/home/status_details.h"
#include "app/screens/home/telemetry_widgets.h"
#include "app/services/background.h"

namespace zelk::app {
namespace {

using namespace ui;

using Gaps = HomeView::Gaps;

constexpr Gaps kRegular{32, 16, 8, 40, 120};
constexpr Gaps kCompact{18, 12, 6, 28, 100};
// How far the compact gaps give way when what the column holds would not fit them either (a
// banner, the telemetry row, the address and the statistics card over a message bar). The button
// keeps its room: its widget already carries it for the glow and the shadow.
constexpr Gaps kTightest{6, 6, 2, 28, 0};
// Steps from the compact gaps to the tightest ones.
constexpr int kSqueezeSteps = 8;
// Past the tightest gaps, the button gives way in steps, down to this fraction of its size
// (its caption shrinks less: see ConnectionButton::kSmallestContent).
constexpr double kSmallestButton = 0.62;
constexpr int kButtonSteps = 6;
// Room above and below the word mark's capitals when the column is at its tightest.
constexpr int kLogoRoom = 4;
// A column narrower than this (the runner's window on a small screen) gives the banner's message
// more of its width.
constexpr int kNarrowColumn = 340;

Gaps squeezed(int step) {
    auto between = [step](int from, int to) { return from - (from - to) * step / kSqueezeSteps; };
    return {between(kCompact.afterTitle, kTightest.afterTitle), between(kCompact.aroundSelector, kTightest.aroundSelector),
            between(kCompact.aroundStatus, kTightest.aroundStatus), between(kCompact.aroundButton, kTightest.aroundButton),
            between(kCompact.cardSpace, kTightest.cardSpace)};
}

QSpacerItem* gap() { return new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed); }

}  // namespace

HomeView::HomeView(HomeController& controller, QWidget* parent) : QWidget(parent), _controller(controller) {
    setObjectName(QStringLiteral("homeScreen"));
    _controller.figuresOnScreen = [view = QPointer<HomeView>(this)] { return view && isOnScreen(view); };
    // Back on screen, the figures are read at once rather than at the end of the unseen period,
    // and with no connection shown the core is watched for one made elsewhere while on screen.
    connect(new OnScreenWatch(this), &OnScreenWatch::onScreenChanged, &_controller,
            [this](bool onScreen) { _controller.screenShown(onScreen); });
    setAutoFillBackground(true);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    _appBar = new AppBar;
    auto* account = new IconButton(icons::kMenu, QStringLiteral("Account"));
    account->setObjectName(QStringLiteral("accountButton"));
    _appBar->setLeading(account);
    auto* diagnostics = new IconButton(icons::kHealthAndSafety, QStringLiteral("Diagnostics"));
    diagnostics->setObjectName(QStringLiteral("diagnosticsButton"));
    _logsButton = new IconButton(icons::kNotifications, QStringLiteral("Logs"));
    _logsButton->setObjectName(QStringLiteral("logsButton"));
    auto* config = new IconButton(icons::kSettings, QStringLiteral("Configuration"));
    config->setObjectName(QStringLiteral("configButton"));
    for (QWidget* w :
         {static_cast<QWidget*>(diagnostics), static_cast<QWidget*>(_logsButton), static_cast<QWidget*>(config)})
        _appBar->addAction(w);
    page->addWidget(_appBar);

    // The column scrolls when what it holds is taller than the window (a banner, the telemetry
    // row, open details and the statistics card together), so nothing is cut off or drawn over
    // its neighbour, and the window never grows for it.
    _scroll = new QScrollArea;
    _scroll->setObjectName(QStringLiteral("homeScroll"));
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _body = new QWidget;
    _body->setObjectName(QStringLiteral("homeColumn"));
    _column = new QVBoxLayout(_body);
    _column->setContentsMargins(pageMargins(0, 0));
    _column->setSpacing(0);
    _title = makeLabel(QStringLiteral("ZELK"), theme::kLogo);
    _title->setObjectName(QStringLiteral("title"));
    _title->setAlignment(Qt::AlignCenter);
    _column->addWidget(_title);
    _column->addItem(_afterTitle = gap());
    _banner = new NotificationBanner;
    _column->addWidget(_banner);
    _column->addItem(_afterBanner = gap());
    _selectorSlot = new QWidget;
    _selectorSlot->setObjectName(QStringLiteral("serverSelectorSlot"));
    auto* slot = new QVBoxLayout(_selectorSlot);
    slot->setContentsMargins(0, 0, 0, 0);
    _selectorSlot->hide();
    _column->addWidget(_selectorSlot);
    _column->addItem(_afterSelector = gap());
    _publicIp = makeLabel(QString(), theme::kBodyMedium.spaced(1));
    _publicIp->setObjectName(QStringLiteral("publicIp"));
    _publicIp->setAlignment(Qt::AlignCenter);
    _column->addWidget(_publicIp);
    _column->addItem(_afterPublicIp = gap());
    _statusLine = makeLabel(QString(), theme::kBodyLarge.spaced(2));
    _statusLine->setObjectName(QStringLiteral("statusLine"));
    _statusLine->setAlignment(Qt::AlignCenter);
    _column->addWidget(_statusLine);
    _column->addItem(_afterStatus = gap());
    _details = new StatusDetails;
    _column->addWidget(_details);
    _column->addItem(_aboveTelemetry = gap());
    _telemetryRow = new TelemetryRowCard;
    _column->addWidget(_telemetryRow);
    _column->addItem(_aboveButton = gap());
    _button = new ConnectionButton;
    _column->addWidget(_button, 0, Qt::AlignHCenter);
    _column->addItem(_belowButton = gap());
    _stats = new StatsCard;
    _column->addWidget(_stats);
    _cardSpace = new QWidget;
    _cardSpace->setObjectName(QStringLiteral("cardSpace"));
    _column->addWidget(_cardSpace);
    _column->addStretch(1);
    _scroll->setWidget(_body);
    // setWidget() turns the column's background on; the page's shows through it.
    _body->setAutoFillBackground(false);
    page->addWidget(_scroll, 1);

    _button->setOnPressed(
        [this] { startInBackground(_controller.toggleConnection(), QStringLiteral("Connection toggle failed: ")); });
    connect(_details, &StatusDetails::toggleRequested, &_controller, &HomeController::toggleDetails);
    connect(_details, &StatusDetails::retryRequested, this,
            [this] { startInBackground(_controller.toggleConnection(), QStringLiteral("Retry failed: ")); });
    connect(_details, &StatusDetails::restoreRequested, this, [this] {
        startInBackground(_controller.restoreConnectivity(), QStringLiteral("Restore connectivity failed: "));
    });
    connect(_details, &StatusDetails::diagnoseRequested, this, [this] { _open(makeDiagnosticsScreen, {}); });
    connect(account, &IconButton::clicked, this, [this] { _open(makeAccountScreen, {}); });
    connect(diagnostics, &IconButton::clicked, this, [this] { _open(makeDiagnosticsScreen, {}); });
    connect(_logsButton, &IconButton::clicked, this,
            [this] { _open(makeLogsScreen, [this](const QVariant&) { _controller.notices().loadUnreadStatus(); }); });
    connect(config, &IconButton::clicked, this, [this] {
        _open(makeConfigScreen, [this](const QVariant& result) {
            if (result.typeId() == QMetaType::Bool && result.toBool() && onServerListChanged) onServerListChanged();
        });
    });
    setServerSelector(new ServerCard(_controller));
    onServerListChanged = [this] {
        startInBackground(_controller.servers().loadServerList(), QStringLiteral("Server list load failed: "));
    };
    // Each part of the screen follows the state it shows.
    connect(&_controller, &HomeController::changed, this, [this] {
        // Closed to the tray, the screen shows nothing: the figures of each statistics sample
        // are drawn once it is shown again.
        if (_messageBarWatched && !isVisible()) {
            _connectionStale = true;
            return;
        }
        _renderConnection();
        _renderTelemetryRow();
        _fit();
    });
    connect(&_controller.servers(), &HomeServers::changed, this, [this] {
        _renderTelemetryRow();
        _fit();
    });
    HomeNotices* notices = &_controller.notices();
    connect(notices, &HomeNotices::changed, this, [this] {
        _renderNotices();
        _fit();
    });
    if (HomeTelemetry* telemetry = _controller.telemetry()) {
        connect(telemetry, &HomeTelemetry::changed, this, [this] {
            _renderTelemetryRow();
            _fit();
        });
    }
    connect(&_controller, &HomeController::errorRaised, this, &HomeView::_showError);
    connect(_banner, &NotificationBanner::closeRequested, notices, [notices] {
        const std::optional<json::Json>& banner = notices->state().bannerNotification;
        if (banner) notices->dismiss(*banner);
    });
    connect(notices, &HomeNotices::toastRequested, this, [this, notices](const NotificationToast& toast) {
        ui::SnackbarMessage message{.text = toast.text, .background = theme::noticeColor(toast.importance)};
        if (toast.dismissible) {
            // Stays until the user dismisses it.
            message.actionLabel = QStringLiteral("Dismiss");
            message.onAction = [n = QPointer<HomeNotices>(notices), item = toast.item] {
                if (n) n->dismiss(item);
            };
            message.duration = std::chrono::milliseconds(0);
        }
        ui::SnackbarHost::of(this)->showMessage(std::move(message));
    });
    _render();
}

void HomeView::setServerSelector(QWidget* selector) {
    _selectorSlot->layout()->addWidget(selector);
    _selectorSlot->show();
    _fit();
}

void HomeView::_render() {
    _renderNotices();
    _renderConnection();
    _renderTelemetryRow();
    _fit();
}

void HomeView::_renderNotices() {
    const NoticeState& s = _controller.notices().state();
    _logsButton->setBadge(s.hasUnreadChangelog);
    _banner->render(s.bannerNotification);
}

void HomeView::_renderConnection() {
    const ConnectionState& s = _controller.state();
    _publicIp->setText(s.publicIp);
    const bool connected = _controller.isConnected();
    _publicIp->setVisible(connected && !s.publicIp.isEmpty());
    _statusLine->setText(_controller.status().displayText());
    _details->render(_controller.status(), s.detailsExpanded, _controller.isConnecting(),
                     _controller.canRestoreConnectivity());
    _button->setState(connected, _controller.isConnecting());
    _stats->setVisible(connected);
    _cardSpace->setVisible(!connected);
    if (connected) _stats->setValues(s.bytesSent, s.bytesReceived, s.sessionDuration, s.uploadRate, s.downloadRate);
}

void HomeView::_renderTelemetryRow() {
    const HomeTelemetry* telemetry = _controller.telemetry();
    const auto row = telemetry ? currentTelemetry(currentProfile(_controller.state(), _controller.servers().state()),
                                                  telemetry->state())
                               : std::nullopt;
    _telemetryRow->render(row);
}

void HomeView::_applySpacing(const Gaps& g) {
    auto set = [](QSpacerItem* item, int h) {
        item->changeSize(0, std::max(0, h), QSizePolicy::Minimum, QSizePolicy::Fixed);
    };
    set(_afterTitle, g.afterTitle);
    set(_afterBanner, _banner->isVisibleTo(this) ? g.aroundSelector : 0);
    set(_afterSelector, _selectorSlot->isVisibleTo(this) ? g.aroundSelector : 0);
    set(_afterPublicIp, _publicIp->isVisibleTo(this) ? g.aroundStatus : 0);
    set(_afterStatus, g.aroundStatus);
    set(_aboveTelemetry, _telemetryRow->isVisibleTo(this) ? g.aroundStatus : 0);
    // The button's widget carries room for its shadow, which the gaps around it give up; a
    // smaller button keeps as much less room.
    const int margin = _button->paintMargin();
    const int aroundButton = std::max(0, int(std::lround(g.aroundButton * _button->sizeFactor())) - margin);
    set(_aboveButton, aroundButton);
    set(_belowButton, aroundButton);
    _cardSpace->setFixedHeight(g.cardSpace);
    // A message bar covers the column's end. The empty space in place of the statistics card may
    // lie beneath it, and so may the room the button keeps below its body for the shadow; what
    // the column shows must end above it.
    const int covered = _cardSpace->isVisibleTo(this) ? g.cardSpace + aroundButton + margin : 0;
    const int width = _scroll->viewport()->width();
    const int side = pageMarginFor(width);
    _banner->setNarrow(width > 0 && width < kNarrowColumn);
    const QMargins m = _column->contentsMargins();
    _column->setContentsMargins(side, m.top(), side, std::max(0, _messageBarHeight - covered));
    _column->invalidate();
}

int HomeView::_neededHeight() const {
    const int width = _scroll->viewport()->width();
    return _column->hasHeightForWidth() ? _column->totalHeightForWidth(width) : _column->totalSizeHint().height();
}

void HomeView::_fit() {
    // Compact when the window is short, and whenever what the column holds now does not fit the
    // regular gaps; beyond that the gaps give way step by step, then the button (a window the
    // runner shrank for a small screen), and the column scrolls only when even the smallest
    // button leaves it too tall (open details with everything else shown).
    const int available = _scroll->height();
    // As wide as the column leaves it at most.
    const int width = _scroll->viewport()->width() - 2 * pageMarginFor(_scroll->viewport()->width());
    const double widest = std::clamp(double(width) / ConnectionButton::sideAt(1.0), kSmallestButton, 1.0);
    _button->setSizeFactor(widest);
    _title->setMinimumHeight(0);
    _title->setMaximumHeight(QWIDGETSIZE_MAX);
    _applySpacing(kRegular);
    _compact = available < kCompactHeight || _neededHeight() > available;
    if (!_compact) return;
    for (int step = 0; step <= kSqueezeSteps; ++step) {
        _applySpacing(squeezed(step));
        if (_neededHeight() <= available) return;
    }
    // The word mark's line keeps room for descenders and accents it has none of: only its
    // capitals' height with a little room stays.
    const QFontMetrics logo(_title->font());
    _title->setFixedHeight(logo.capHeight() + 2 * kLogoRoom);
    for (int step = 0; step <= kButtonSteps; ++step) {
        _button->setSizeFactor(widest - (widest - kSmallestButton) * step / kButtonSteps);
        _applySpacing(kTightest);
        if (_neededHeight() <= available) return;
    }
}

void HomeView::showEvent(QShowEvent*) {
    // Shown, the view sits in the window the user brings to the front.
    if (window() != _activationWatched) {
        if (_activationWatched && _activationWatched != this) _activationWatched->removeEventFilter(this);
        _activationWatched = window();
        if (_activationWatched != this) _activationWatched->installEventFilter(this);
    }
    if (std::exchange(_connectionStale, false)) {
        _renderConnection();
        _renderTelemetryRow();
        _fit();
    }
    if (_messageBarWatched) return;
    // Shown, the view sits in the app's root, where the message bar lives.
    _messageBarWatched = true;
    SnackbarHost* bar = SnackbarHost::of(this);
    auto follow = [this, bar] { _setBottomInset(bar->isShowing() ? bar->height() : 0); };
    connect(bar, &SnackbarHost::messageShown, this, follow);
    connect(bar, &SnackbarHost::messageHidden, this, follow);
    follow();
}

bool HomeView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _activationWatched && event->type() == QEvent::WindowActivate) _controller.screenActivated();
    return QWidget::eventFilter(watched, event);
}

void HomeView::_setBottomInset(int inset) {
    if (inset == _messageBarHeight) return;
    _messageBarHeight = inset;
    _fit();
}

void HomeView::resizeEvent(QResizeEvent*) { _fit(); }

void HomeView::_showError(const QString& message) {
    auto* dialog = FrostedDialog::withMessage(QStringLiteral("Connection Error"), message);
    dialog->addAction(QStringLiteral("OK"));
    DialogRoute::open(this, dialog, true);
}

void HomeView::_open(const std::function<QWidget*()>& make, std::function<void(const QVariant&)> then) {
    PageNavigator* nav = PageNavigator::of(this);
    if (!make || !nav) return;
    QWidget* page = make();
    if (!page) return;
    auto task = [](PageNavigator* n, QWidget* p, std::function<void(const QVariant&)> after,
                   QPointer<HomeView> self) -> QCoro::Task<> {
        const QVariant result = co_await n->push(p);
        if (self && after) after(result);
    };
    startInBackground(task(nav, page, std::move(then), QPointer<HomeView>(this)), QStringLiteral("Page failed: "));
}

}  // namespace zelk::app
