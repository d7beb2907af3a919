#include "app/services/vpn_service.h"

#include <exception>
#include <functional>
#include <utility>

namespace zelk::app {

namespace {

using namespace std::chrono_literals;

// Another client's connect under way is read again this often, at most this many times (the core
// answers a connect within its own bound; past this one the refusal stands).
constexpr auto kSettlePeriod = 250ms;
constexpr int kSettleReads = 240;

// The core's status; none when it cannot be read.
QCoro::Task<std::optional<CoreApiService::Status>> readCore(CoreApiService& core) {
    try {
        co_return co_await core.fetchFullStatus();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

}  // namespace

VpnService::VpnService(CoreApiService& core, Clock* clock) : _core(core), _clock(clock ? *clock : Clock::system()) {}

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
        bool up = co_await _core.connectById(id, stillWanted);
        // Refused with a reason: the core may have a connection another client made.
        if (!up && _core.lastConnectRefusal() && stillWanted())
            up = co_await _joinCoreConnection(std::move(id), stillWanted);
        if (up) {
            // A hold the core kept is the new connection's now.
            _state = VpnState::connected;
            _mayHold = false;
            co_return true;
        }
        failure = QStringLiteral("Failed to start VPN");
        // The refusal of the last connect sent.
        _lastConnectRefusal = _core.lastConnectRefusal();
    } catch (const std::exception& e) {
        failure = QStringLiteral("Connection error: ") + QString::fromUtf8(e.what());
    }
    _state = VpnState::disconnected;
    _lastError = std::move(failure);
    co_return false;
}

QCoro::Task<bool> VpnService::_joinCoreConnection(QString id, std::function<bool()> wanted) {
    std::optional<CoreApiService::Status> core = co_await readCore(_core);
    int reads = 0;
    while (core && core->state == QLatin1String("connecting") && reads < kSettleReads) {
        co_await _clock.sleep(kSettlePeriod);
        if (!wanted()) co_return false;
        core = co_await readCore(_core);
        ++reads;
    }
    // Unreadable: the refusal stands.
    if (!core || !wanted()) co_return false;
    if (core->state == QLatin1String("connected")) {
        if (!core->profileId.isEmpty() && core->profileId == id) co_return true;
        // Another server: the user's change of server. Not their word to let the kill switch's
        // block go: with the switch on the core holds the network from here, and the connect takes
        // the hold over, its block made before the old one goes.
        _mayHold = true;
        try {
            (void)co_await _core.disconnect(std::nullopt, DisconnectReason::reconnect);
        } catch (const std::exception&) {
            // The connect says whether the server changed: the core refuses it while the old
            // connection is still up.
        }
        if (!wanted()) co_return false;
        co_return co_await _core.connectById(std::move(id), std::move(wanted));
    }
    // The other client's connect ended without a connection: this one goes ahead now.
    if (reads > 0) co_return co_await _core.connectById(std::move(id), std::move(wanted));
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

QCoro::Task<std::optional<QString>> VpnService::coreConnectedProfile() {
    CoreApiService::Status core;
    try {
        core = co_await _core.readStatus();
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (core.killSwitchHold || core.state != QLatin1String("connected") || core.profileId.isEmpty()) co_return std::nullopt;
    co_return core.profileId;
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
