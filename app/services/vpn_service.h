#pragma once
// The app's own view of the tunnel: a four-state machine in front of the core API client that
// refuses a connect while one is under way or up, and keeps the text of the last failure for
// the screens.

#include <chrono>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/models/connection_stats.h"
#include "app/models/vpn_state.h"
#include "app/services/clock.h"
#include "app/services/core_api_service.h"

namespace zelk::app {

// What the core says of the tunnel the VPN service counts as up.
enum class CoreTunnel {
    up,       // connected or connecting
    unknown,  // the core's state could not be read
    ended,    // disconnected: ended outside the app (the core's web page, another client, a restart)
    failed,   // the tunnel died; the core still holds the network changes it made for it
    held,     // the tunnel died or the core restarted, and the kill switch holds the network
    lost,     // a program that is not this user's core holds the core's address: no core answers
};

class VpnService {
public:
    // `clock` paces the reads while another client's connect settles; nullptr: the system clock.
    explicit VpnService(CoreApiService& core, Clock* clock = nullptr);

    VpnState state() const { return _state; }
    // Set by every failure path, never cleared.
    const std::optional<QString>& lastError() const { return _lastError; }
    // Why the core refused the last connect, in its own words (see
    // CoreApiService::lastConnectRefusal); none after a connect that went through or that
    // failed for another reason.
    const std::optional<QString>& lastConnectRefusal() const { return _lastConnectRefusal; }

    // True when the tunnel is up; false while connecting or connected (nothing sent) and on
    // every failure. A connect the core refuses because a connection another client made is up
    // (or on its way, then waited for) is no failure: one to this profile is taken as the app's
    // own, one to another profile is replaced by this one as a change of server (a reconnect's
    // disconnect, so the kill switch's block stands, then the connect). Never throws.
    QCoro::Task<bool> connectById(QString id);
    // The user's word: true when the tunnel is down and the core holds nothing; false unless
    // connected, connecting or the core may hold the network (mayHold), and when the core does not
    // confirm within `limit` (see CoreApiService::disconnect). Never throws.
    QCoro::Task<bool> disconnect(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // The app's own restart (its recovery): the tunnel goes down as with disconnect(), but the
    // kill switch's block stays and, with the switch on, the core holds the network for the
    // connect that follows (which takes the hold over). False unless connected or connecting.
    QCoro::Task<bool> disconnectToReconnect(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // The core may hold the network for a connection that the app took down itself or that the
    // core found dead: the user's disconnect is then sent although no tunnel is up, so the hold
    // goes with the user's word.
    bool mayHold() const { return _mayHold; }
    // Whether disconnect() would ask the core.
    bool disconnectSends() const { return _state == VpnState::connected || _state == VpnState::connecting || _mayHold; }
    // The core's counters; zeros when they cannot be read. `ahead`: see CoreApiService::fetchStats.
    QCoro::Task<ConnectionStats> getStats(ReadAhead ahead = ReadAhead::no, std::chrono::milliseconds period = {});
    // Asks the core what became of the tunnel. Never throws.
    QCoro::Task<CoreTunnel> coreTunnel();
    // The profile of the connection the core has up, whoever made it; none while it has none up or
    // is still connecting, and when it cannot be read or names no profile. Read over the kept-alive
    // connection and without starting a core: the caller asks again at its next turn. Never throws.
    QCoro::Task<std::optional<QString>> coreConnectedProfile();
    // The core's connection made by another client becomes the app's: the state becomes connected
    // (the next disconnect is sent), and a hold the core kept is that connection's now.
    void tunnelAdopted() {
        _state = VpnState::connected;
        _mayHold = false;
    }
    // The core has no tunnel any more and holds nothing of the network (it ended elsewhere), or
    // it cannot be reached: the state becomes disconnected and no disconnect is sent.
    void tunnelGone() {
        _state = VpnState::disconnected;
        _mayHold = false;
    }
    // The core has no tunnel any more and its kill switch holds the network: the state becomes
    // disconnected; the next connect takes the hold over and the user's disconnect lets it go.
    void tunnelHeld() {
        _state = VpnState::disconnected;
        _mayHold = true;
    }
    // The core still has the tunnel up after refusing to take it down: the state becomes connected,
    // so the next disconnect is sent.
    void tunnelStillUp() { _state = VpnState::connected; }

private:
    // After a refused connect: the connection another client made, joined as connectById says;
    // false when there is none (the refusal stands) or it cannot be read.
    QCoro::Task<bool> _joinCoreConnection(QString id, std::function<bool()> wanted);
    QCoro::Task<bool> _disconnect(std::optional<std::chrono::milliseconds> limit, DisconnectReason reason);

    CoreApiService& _core;
    Clock& _clock;
    VpnState _state = VpnState::disconnected;
    bool _mayHold = false;
    std::optional<QString> _lastError;
    std::optional<QString> _lastConnectRefusal;
    // Counts the connects and disconnects sent; a connect is wanted while none came after it.
    quint64 _choices = 0;
};

}  // namespace zelk::app
