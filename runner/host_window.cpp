#include "runner/host_window.h"

#include <utility>

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include "app/components/on_screen.h"
#include "runner/app_icon.h"
#include "runner/platform.h"

namespace zelk::runner {
namespace {

// A caption with its borders at 100 %, for desktops that tell the frame only once it is shown.
constexpr int kFrameAllowance = 40;

Qt::WindowFlags flagsFor(const WindowShape& shape) {
    if (shape.frameless) return Qt::Window | Qt::FramelessWindowHint;
    // A caption with the system menu and the minimise box; no maximise box, no resizing.
    return Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
}

}  // namespace

HostWindow::HostWindow(const WindowShape& shape, std::shared_ptr<app::MethodChannel> trayChannel,
                       std::unique_ptr<TrayBackend> trayBackend)
    : QWidget(nullptr, flagsFor(shape)), _shape(shape), _channel(std::move(trayChannel)), _frameless(shape.frameless) {
    setObjectName(QStringLiteral("hostWindow"));
    setWindowTitle(QString::fromStdString(shape.title));
    setWindowIcon(appIcon());
    setFixedSize(shape.width, shape.height);
    // The app's own background, so nothing light flashes before its first frame.
    setStyleSheet(QStringLiteral("#hostWindow { background: #050608; }"));
    setAttribute(Qt::WA_StyledBackground);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    winId();  // the native window, for the corner preference and the expose watch
    if (QWindow* native = windowHandle()) {
        native->installEventFilter(this);
        // Moved to another screen (another size or scaling): fitted to that one's work area.
        connect(native, &QWindow::screenChanged, this, [this](QScreen* screen) {
            if (screen != nullptr) fitTo(screen->availableGeometry());
        });
    }
    if (_frameless) {
        platform::setRoundedCorners(static_cast<std::uintptr_t>(winId()));
        qApp->installEventFilter(this);
    }

    _channel->setMethodCallHandler([this](const app::MethodCall& call) { return handleTrayMethodCall(call); });
    // The icon is put up only when the app sends "initialize".
    _tray = std::make_unique<TrayIcon>(
        this, [this] { showAndActivate(); }, _channel, std::move(trayBackend));
}

HostWindow::~HostWindow() {
    _tray.reset();
    _channel->setMethodCallHandler({});
    if (_frameless) qApp->removeEventFilter(this);
}

QSize HostWindow::fitTo(const QRect& workArea) {
    // Windows knows the caption and borders once the native window exists; until a window
    // manager has framed it, other desktops report none, and a caption's worth is assumed.
    int frame = 0;
    if (!_frameless) {
        const QMargins margins = windowHandle() != nullptr ? windowHandle()->frameMargins() : QMargins();
        frame = margins.top() + margins.bottom();
        if (frame <= 0) frame = kFrameAllowance;
    }
    const Size size = fittedClientSize(_shape.width, _shape.height, workArea.height(), frame);
    setFixedSize(size.width, size.height);
    return {size.width, size.height};
}

void HostWindow::setContent(std::unique_ptr<QWidget> content) {
    if (_content != nullptr) delete _content;
    _content = content.release();
    layout()->addWidget(_content);
    _content->setFocus();
}

void HostWindow::showAndActivate() {
    show();
    raise();
    activateWindow();
}

void HostWindow::restoreAndActivate() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    showAndActivate();
}

app::MethodResult HostWindow::handleTrayMethodCall(const app::MethodCall& call) {
    const QString& method = call.method;
    if (method == QLatin1String("initialize")) {
        if (_tray && _tray->install()) return app::MethodResult::success();
        return app::MethodResult::error(QStringLiteral("FAILED"), QStringLiteral("Failed to install tray icon"));
    }
    if (method == QLatin1String("updateConnectionState")) {
        const QVariant& args = call.arguments;
        const QVariantMap map = args.typeId() == QMetaType::QVariantMap ? args.toMap() : QVariantMap();
        const auto flag = map.constFind(QStringLiteral("isConnected"));
        if (!_tray || flag == map.constEnd() || flag->typeId() != QMetaType::Bool) {
            return app::MethodResult::error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Invalid arguments"));
        }
        _tray->setConnected(flag->toBool());
        // On the debug output: what the start bench waits for.
        qInfo().noquote() << (flag->toBool() ? QStringLiteral("zelk_vpn: tray menu offers Disconnect")
                                             : QStringLiteral("zelk_vpn: tray menu offers Connect"));
        return app::MethodResult::success();
    }
    if (method == QLatin1String("showWindow")) {
        showAndActivate();
        return app::MethodResult::success();
    }
    if (method == QLatin1String("dispose")) {
        if (_tray) _tray->remove();
        return app::MethodResult::success();
    }
    if (method == QLatin1String("quitApp")) {
        _quitOnClose = true;
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
        return app::MethodResult::success();
    }
    return app::MethodResult::notImplemented();
}

bool HostWindow::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
        if (!_coverWatch) {
            _coverWatch = platform::watchCovered(static_cast<std::uintptr_t>(winId()), [this](bool covered) {
                setProperty(app::ui::kWindowCoveredProperty, covered);
            });
        }
        break;
    case QEvent::Hide:
        _coverWatch.reset();
        setProperty(app::ui::kWindowCoveredProperty, false);
        break;
    case QEvent::WindowActivate:
    case QEvent::Enter:
        // The user is at the window: whatever the window events said, it is not covered.
        if (_coverWatch) _coverWatch->recheck();
        break;
    default: break;
    }
    return QWidget::event(event);
}

void HostWindow::closeEvent(QCloseEvent* event) {
    if (_quitOnClose) {
        event->accept();
        emit closedForGood();
        return;
    }
    // The main window's close box only hides it; the tray brings it back.
    event->ignore();
    hide();
}

bool HostWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == windowHandle() && event->type() == QEvent::Expose && !_shown && windowHandle()->isExposed()) {
        _shown = true;
        // Queued: the frame that goes with this expose is painted first.
        QMetaObject::invokeMethod(this, &HostWindow::firstShown, Qt::QueuedConnection);
        return false;
    }
    if (_frameless && event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        auto* press = static_cast<QMouseEvent*>(event);
        if (widget->window() == this && press->button() == Qt::LeftButton) {
            const QPoint at = mapFromGlobal(press->globalPosition().toPoint());
            if (inDragBand(at.x(), at.y(), width()) && windowHandle() != nullptr) {
                windowHandle()->startSystemMove();
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace zelk::runner
