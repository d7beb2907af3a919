#include "app/services/vpn_service.h"

#include <exception>
#include <functional>
#include <utility>

namespace zelk::app {

VpnService::VpnService(CoreApiService& core) : _core(core) {}

QCoro::Task<bool> VpnService::connectById(QString id) {
    if (_state == VpnState::connected || _state == VpnState::connecting) co_return false;
    _state = VpnState::connecting;
    ++_choices;
    _lastConnectRefusal.reset();
    std::optional<QString> failure;
    try {
        // A disconnect or connect asked for since is the user's newer choice: a connect the core
        // was too busy to take is not sent again behind it.
        std::function<bool()> stillWanted = [this, mine = _choices] { return _choices == mine; };
        const bool up = co_await _core.connectById(std::move(id), std::move(stillWanted));
        if (up) {
            // A hold the core kept is the new connection's now.
            _state = VpnState::connected;
            _mayHold = false;
            co_return true;
        }
        failure = QStringLiteral("Failed to start VPN");
        _lastConnectRefusal = _core.lastConnectRefusal();
    } catch (const std::exception& e) {
        failure = QStringLiteral("Connection error: ") + QString::fromUtf8(e.what());
    }
    _state = VpnState::disconnected;
    _lastError = std::move(failure);
    co_return false;
}

QCoro::Task<bool> VpnService::disconnect(std::optional<std::chrono::milliseconds> limit) {
    if (!disconnectSends()) co_return false;
    co_return co_await _disconnect(limit, DisconnectReason::user);
}

QCoro::Task<bool> VpnService::disconnectToReconnect(std::optional<std::chrono::milliseconds> limit) {
    if (_state != VpnState::connected && _state != VpnState::connecting) co_return false;
    co_return co_await _disconnect(limit, DisconnectReason::reconnect);
}

QCoro::Task<bool> VpnService::_disconnect(std::optional<std::chrono::milliseconds> limit, DisconnectReason reason) {
    _state = VpnState::disconnecting;
    ++_choices;
    // From the moment a restart's disconnect is sent the core may hold the network: a user's
    // disconnect made while it is under way is sent too, to let the hold go.
    if (reason == DisconnectReason::reconnect) _mayHold = true;
    // Down, as the reason has it: the user's word leaves nothing held; the app's own restart
    // leaves the kill switch's hold, if the switch is on.
    const auto down = [this, reason] {
        _state = VpnState::disconnected;
        _mayHold = reason == DisconnectReason::reconnect;
    };
    try {
        const bool answered = co_await _core.disconnect(limit, reason);
        if (answered) {
            down();
            co_return true;
        }
        _lastError = QStringLiteral("Failed to stop VPN");
    } catch (const CoreApiError& e) {
        // A core that answered with something other than HTTP has dropped the request; the
        // tunnel is taken as down.
        if (e.failure() == CoreFailure::protocol) {
            down();
            co_return true;
        }
        _lastError = QStringLiteral("Disconnect error: ") + QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        _lastError = QStringLiteral("Disconnect error: ") + QString::fromUtf8(e.what());
    }
    co_return false;
}

QCoro::Task<ConnectionStats> VpnService::getStats(ReadAhead ahead, std::chrono::milliseconds period) {
    const json::Json map = co_await _core.fetchStats(ahead, period);
    co_return ConnectionStats::fromMap(map);
}

QCoro::Task<CoreTunnel> VpnService::coreTunnel() {
    CoreApiService::Status core;
    try {
        core = co_await _core.fetchFullStatus();
    } catch (const std::exception&) {
        co_return CoreTunnel::unknown;
    }
    if (core.strangerHolds) co_return CoreTunnel::lost;
    if (core.killSwitchHold) co_return CoreTunnel::held;
    if (core.state == QLatin1String("disconnected")) co_return CoreTunnel::ended;
    if (core.state == QLatin1String("failed")) co_return CoreTunnel::failed;
    if (core.state == QLatin1String("connected") || core.state == QLatin1String("connecting")) co_return CoreTunnel::up;
    co_return CoreTunnel::unknown;
}

}  // namespace zelk::app
