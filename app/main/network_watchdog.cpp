#include "app/main/network_watchdog.h"

#include <exception>

#include <QDebug>
#include <QPointer>

#include "app/services/background.h"
#include "app/services/core_api_service.h"
#include "app/services/network_journal.h"
#include "app/services/network_protection_service.h"

namespace zelk::app {

NetworkWatchdog::NetworkWatchdog(CoreApiService& core, NetworkProtectionService& protection, NetworkWatchdogOptions options,
                                 QObject* parent)
    : QObject(parent), _core(core), _protection(protection), _options(std::move(options)) {}

bool NetworkWatchdog::_connectionActive() const { return _options.connectionActive && _options.connectionActive(); }

QCoro::Task<> NetworkWatchdog::_restore() {
    // Checked again after the wait for the core's state: a connect may have begun meanwhile.
    if (_connectionActive()) co_return;
    // What the core recorded it set decides which DNS settings are the product's to reset.
    std::filesystem::path path = _options.journalPath;
    if (path.empty()) path = networkJournalPath().value_or(std::filesystem::path());
    JournalDns journal = path.empty() ? JournalDns{} : readJournalDns(path);
    ++_cleanups;
    try {
        co_await _protection.tidyAfterProduct(std::move(journal));
    } catch (const std::exception& e) {
        qDebug().noquote() << "Network clean-up failed: " + QString::fromUtf8(e.what());
    }
}

QCoro::Task<> NetworkWatchdog::ensureCleanNetwork() {
    if (_connectionActive()) co_return;
    const QPointer<NetworkWatchdog> self(this);
    CoreApiService::Status core;
    try {
        core = co_await _core.fetchFullStatus();
    } catch (const std::exception& e) {
        // The core's state is unknown: it may be holding the network for its kill switch, so the
        // network is left alone (the core repairs its own changes when it starts).
        qInfo().noquote() << "ZelkVPN: network clean-up skipped: the core's state cannot be read: " +
                                 QString::fromUtf8(e.what());
        co_return;
    }
    if (!self) co_return;
    // The network is the core's while it connects or is connected, while its kill switch holds it,
    // and whenever the core does not say otherwise: a core that is not running (crashed with the
    // kill switch on, or not started yet) has left its block standing, and starts again holding it.
    if (!core.holdsNothing()) {
        if (core.killSwitchHold) {
            qInfo().noquote() << "ZelkVPN: network clean-up skipped: the kill switch holds the network";
        } else if (core.state == QLatin1String("unknown")) {
            qInfo().noquote() << "ZelkVPN: network clean-up skipped: the core's state is unknown";
        }
        co_return;
    }
    co_await _restore();
}

void NetworkWatchdog::start() {
    const auto interfaces = _options.listInterfaces();
    _lastSignature = interfaces ? networkSignature(*interfaces) : std::nullopt;
    if (_timer) return;
    _timer = std::make_unique<QTimer>();
    _timer->setInterval(_options.interval);
    connect(_timer.get(), &QTimer::timeout, this,
            [this] { startInBackground(tick(), QStringLiteral("Network watchdog failed: ")); });
    _timer->start();
}

QCoro::Task<> NetworkWatchdog::tick() {
    const auto interfaces = _options.listInterfaces();
    const std::optional<QString> signature = interfaces ? networkSignature(*interfaces) : std::nullopt;
    if (!signature) co_return;
    if (!_lastSignature) {
        _lastSignature = signature;
        co_return;
    }
    if (*signature == *_lastSignature) co_return;
    _lastSignature = signature;
    if (_connectionActive()) co_return;
    const QPointer<NetworkWatchdog> self(this);
    CoreApiService::Status core;
    try {
        core = co_await _core.fetchFullStatus();
    } catch (const std::exception& e) {
        // Without the core's state the watchdog leaves the network alone until the next change.
        qDebug().noquote() << "Core status unreadable for the watchdog: " + QString::fromUtf8(e.what());
        co_return;
    }
    if (!self || !core.holdsNothing()) co_return;
    co_await _restore();
}

}  // namespace zelk::app
