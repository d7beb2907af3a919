#include "app/main/zelk_vpn_app.h"

#include <QDebug>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/components/overlay.h"
#include "app/components/page_navigator.h"
#include "app/components/snackbar_host.h"
#include "app/components/theme.h"
#include "app/main/screens.h"
#include "app/screens/home/home_controller.h"
#include "app/screens/home/home_updates.h"
#include "app/screens/home/home_view.h"
#include "app/screens/start/splash_gate.h"
#include "app/services/update_service.h"

namespace zelk::app {

namespace {

std::shared_ptr<UpdateService> updateServiceOf(const AppContext& context) {
    if (!context.makeUpdateService) return nullptr;
    return context.makeUpdateService();
}

}  // namespace

ZelkVPNApp::ZelkVPNApp(AppContext& context, QWidget* parent)
    : QWidget(parent),
      _ctx(context),
      _navigator(new ui::PageNavigator),
      _home(homeServices(context), context.endpoints, context.intervals, updateServiceOf(context)) {
    connectPages(*_home.view(), *_home.controller(), context);
    setObjectName(QStringLiteral("zelkVpnApp"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, ui::theme::kBackground);
    setPalette(p);
    // Dialogs, menus and the message bar cover this widget, not the runner's whole window.
    ui::OverlayHost::markRoot(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_navigator);
    _gate = new SplashGate(
        _home.view(), [this] { return _gateUpdateCheck(); }, _ctx.intervals.gateUpdateCheckLimit);
    _navigator->setHome(_gate);
    connect(_gate, &SplashGate::revealedChanged, this, [this] {
        if (_gate->revealed()) qInfo().noquote() << "ZelkVPN: start gate opened";
    });
    ui::SnackbarHost::of(this);
    // The main screen starts beneath the gate's cover at once.
    _home.start();
}

void ZelkVPNApp::showEvent(QShowEvent*) {
    if (_ready) return;
    // Once the first frame is out, as the main screen's own after-frame duties.
    QTimer::singleShot(0, this, [this] {
        if (_ready) return;
        _ready = true;
        qInfo().noquote() << "ZelkVPN: main screen ready";
        emit mainScreenReadyChanged();
    });
}

QCoro::Task<bool> ZelkVPNApp::_gateUpdateCheck() {
    const QPointer<ZelkVPNApp> self(this);
    // The gate's own service; this frame keeps it alive for as long as the check runs, also when
    // the gate stops waiting for it.
    std::unique_ptr<UpdateService> service = _ctx.makeUpdateService ? _ctx.makeUpdateService() : nullptr;
    if (!service) co_return false;
    const std::optional<UpdateInfo> info = co_await service->checkForUpdate();
    if (!self || !info || !info->mandatory) co_return false;
    // The main screen's dialog is what the covered window shows; its own check may find nothing.
    _home.updates()->offerUpdate(*info);
    co_return true;
}

}  // namespace zelk::app
