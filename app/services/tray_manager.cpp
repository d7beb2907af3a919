/*
 * Connects the app to the tray runner over a MethodChannel. initialize asks the runner to put up
 * the icon, and only after a success answer installs _handleMethod as the channel's handler.
 * updateConnectionState and quitApp each send one call. Failed answers become debug lines through
 * reportFailure instead of reaching callers. The destructor clears the handler, so the channel
 * stops calling into this object once it is gone.
 */
#include "app/services/tray_manager.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QPointer>
#include <QVariantMap>

namespace zelk::app {
namespace {

// One debug line for a call that did not succeed; true when it did.
bool reportFailure(const char* what, const QString& method, const MethodResult& result) {
    if (result.isSuccess()) return true;
    qDebug().noquote() << QString::fromLatin1(what) + result.describe(method);
    return false;
}

}  // namespace

TrayManager::TrayManager(std::shared_ptr<MethodChannel> channel) : _channel(std::move(channel)) {}

TrayManager::~TrayManager() {
    if (_channel) _channel->setMethodCallHandler({});
}

QCoro::Task<bool> TrayManager::initialize() {
    QPointer<TrayManager> self(this);
    const QString method = QStringLiteral("initialize");
    const MethodResult result = co_await _channel->invoke(method);
    // The manager may be destroyed during the await. The QPointer catches that, so neither
    // _channel is touched nor a handler holding a dangling this installed.
    if (!self) co_return false;
    if (!reportFailure("Failed to initialize tray: ", method, result)) co_return false;
    // Captures a raw this, which stays valid only because the destructor clears the handler.
    _channel->setMethodCallHandler([this](const MethodCall& call) { return _handleMethod(call); });
    co_return true;
}

QCoro::Task<> TrayManager::updateConnectionState(bool connected) {
    const QString method = QStringLiteral("updateConnectionState");
    QVariantMap state;
    state.insert(QStringLiteral("isConnected"), connected);
    const MethodResult result = co_await _channel->invoke(method, state);
    reportFailure("Failed to update tray state: ", method, result);
}

QCoro::Task<> TrayManager::quitApp() {
    const QString method = QStringLiteral("quitApp");
    const MethodResult result = co_await _channel->invoke(method);
    reportFailure("Failed to quit app: ", method, result);
}

MethodResult TrayManager::_handleMethod(const MethodCall& call) {
    // Points at the callback member for the name. Unknown names leave it null, and empty functions
    // are skipped below.
    const std::function<void()>* callback = nullptr;
    if (call.method == QLatin1String("onShow")) {
        callback = &onShow;
    } else if (call.method == QLatin1String("onConnect")) {
        callback = &onConnect;
    } else if (call.method == QLatin1String("onDisconnect")) {
        callback = &onDisconnect;
    } else if (call.method == QLatin1String("onQuit")) {
        callback = &onQuit;
    } else if (call.method == QLatin1String("onMenu")) {
        callback = &onMenu;
    }
    if (callback != nullptr && *callback) {
        try {
            (*callback)();
        } catch (const std::exception& e) {
            // Only std::exception is caught here. The failure is logged and the runner still gets
            // a success answer.
            qDebug().noquote()
                << QStringLiteral("Tray callback %1 failed: %2").arg(call.method, QString::fromUtf8(e.what()));
        }
    }
    return MethodResult::success();
}

}  // namespace zelk::app
