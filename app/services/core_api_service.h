#pragma once
// The app's only client of the core's local HTTP API, and the one place that starts the core
// when it does not answer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/models/profile.h"
#include "app/services/clock.h"
#include "app/services/core_http.h"
#include "app/services/core_listener.h"
#include "app/services/core_read_link.h"
#include "common/json/json.h"
#include "common/launch/process_launcher.h"

namespace zelk::app {

// Why the app takes the connection down. Only the user's word lets the kill switch's block go; a
// disconnect of the app's own, made to connect again (its recovery), leaves the block standing and
// the core holding the network for the connect that follows.
enum class DisconnectReason { user, reconnect };

struct CoreApiOptions {
    // The core's API; the build's endpoint unless a caller names another.
    QUrl baseUrl;
    // Folder that holds zelkvpn-core.exe; empty means the running program's folder.
    QString coreDir;
    // The program the listener on the core's address must run (checked once per connection,
    // before its first request); empty means zelkvpn-core.exe in coreDir.
    QString coreProgram;
    std::chrono::milliseconds requestLimit{std::chrono::seconds(10)};
    // A connect builds the tunnel before it answers.
    std::chrono::milliseconds connectLimit{std::chrono::seconds(60)};
    // A disconnect answers once the network is put back (the core gives that up to 30 s).
    std::chrono::milliseconds disconnectLimit{std::chrono::seconds(60)};
    Clock* clock = nullptr;  // nullptr: the system clock
    // Told the process id of every core this client starts.
    std::function<void(qint64 pid)> onCoreStarted;
};

// Every operation runs on the event loop and may overlap with any other; the instance keeps no
// state between calls but the cores it started, which end with it. Failures become values or
// CoreApiError (core_http.h) as each operation states.
//
// A request the core answers "server busy" (busyWait, core_http.h) is sent again after the wait
// the core asks for, as long as the request's time limit, counted from its first sending, has
// room for that wait; past it the busy answer is the answer (and the log says so). The status and
// the statistics are read once: the core answers them at once, never busy, and their callers ask
// again at their next turn.
class CoreApiService {
public:
    explicit CoreApiService(CoreApiOptions options = {});

    const QUrl& baseUrl() const { return _options.baseUrl; }

    // The orchestrator's state text; "unknown" when absent, or when the core was not
    // listening (then it is started).
    QCoro::Task<QString> fetchStatus();
    // The same state, and whether the core's kill switch holds the network for a connection that
    // has ended (the network is then the core's, as while connected), or whether a program that is
    // not this user's core holds the core's address (state "unknown": no core can be reached).
    struct Status {
        QString state;
        bool killSwitchHold = false;
        bool strangerHolds = false;
        // The profile of the connection under way or up, whichever client made it; empty in any
        // other state, or when the core does not name it.
        QString profileId;

        // The core said it holds nothing of the network: no connection under way or up
        // ("disconnected" or "failed") and no hold. Not so for any other answer, or none.
        bool holdsNothing() const;
    };
    QCoro::Task<Status> fetchFullStatus();
    // The same, read over the statistics' kept-alive connection, for a caller that asks again at
    // every turn (the main screen watching for a connection made elsewhere): a core that does not
    // answer is not started (state "unknown"), since the next turn asks again.
    QCoro::Task<Status> readStatus();
    // The core's profiles in its order; empty when the core was not listening (then it is
    // started) or the answer is not a list.
    QCoro::Task<QList<Profile>> fetchProfiles();
    // The imported profile; nullopt on a refusal, a non-object answer, or when the core was not
    // listening (then it is started; the import is not repeated).
    QCoro::Task<std::optional<Profile>> importVless(QString url, std::optional<QString> name = std::nullopt,
                                                    std::optional<QString> country = std::nullopt);
    // False for an empty id (nothing is sent) and for every failure.
    QCoro::Task<bool> deleteProfile(QString id);
    // True on 2xx. When the core cannot be reached, starts it and asks once more. A connect the
    // core was too busy to take is sent again only while `wanted` (when given) still holds, so a
    // connect the user has since turned away from never runs behind their next choice.
    QCoro::Task<bool> connectById(QString id, std::function<bool()> wanted = {});
    // The core's reason for the last connect it refused (its answer's "error"); none after a
    // connect it took, or when it gave no reason.
    const std::optional<QString>& lastConnectRefusal() const { return _lastConnectRefusal; }
    // True on 2xx; false when the core is not listening. The answer is waited for `limit` (the
    // disconnect limit when not given), busy answers and their waits included; a request not
    // answered by then is given up, its connection closed, and the core drops it if it has not
    // begun it, and none is sent after it, so a disconnect the app no longer waits for never runs
    // later behind the user's next choice. The user's disconnect goes without a body, as it always
    // has; a reconnect's names its reason. The core refuses a reconnect's with no connection up
    // (it never lets a hold go).
    QCoro::Task<bool> disconnect(std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                 DisconnectReason reason = DisconnectReason::user);
    // The statistics object as the core sent it; three zero counters on any failure. With
    // ReadAhead::yes (nobody sees the figures) the answer may be the one to a request sent a
    // period ago, at the previous read (see CoreReadLink).
    QCoro::Task<json::Json> fetchStats(ReadAhead ahead = ReadAhead::no, std::chrono::milliseconds period = {});
    // The settings object as the core sent it; an empty object on any failure.
    QCoro::Task<json::Json> fetchSettings();
    // Each writes one setting; true on 2xx; every failure reaches the caller.
    QCoro::Task<bool> setTunDns(QStringList servers);
    QCoro::Task<bool> setDnsProtectionEnabled(bool enabled);
    QCoro::Task<bool> setKillSwitchEnabled(bool enabled);
    // The newest proxy log records (objects); empty on any failure.
    QCoro::Task<std::vector<json::Json>> fetchLogs(int limit);
    // True on 2xx; false on any failure.
    QCoro::Task<bool> clearLogs();

private:
    QCoro::Task<bool> _ensureCoreRunning();
    QCoro::Task<bool> _retryConnect(QString id, std::function<bool()> wanted);
    // Keeps the refusal's reason of a connect's answer and tells whether it succeeded.
    bool _connectAnswered(const CoreAnswer& answer);
    QCoro::Task<bool> _postSetting(json::Json body);
    // A GET over the kept-alive read link when this thread can use it, else on a connection of its own.
    QCoro::Task<CoreAnswer> _readKept(QString path, ReadAhead ahead, std::chrono::milliseconds period);
    // The answer; nothing when the core is not listening, after starting it for the next call.
    // Every other failure reaches the caller.
    QCoro::Task<std::optional<CoreAnswer>> _sendStartingCore(QByteArray method, QString path,
                                                             std::optional<json::Json> body = std::nullopt);

    // One request, once.
    QCoro::Task<CoreAnswer> _sendOnce(QByteArray method, QString pathAndQuery, std::optional<json::Json> body,
                                      std::chrono::milliseconds limit);
    // The request, sent again while the core answers busy, within `limit` in all and while
    // `wanted` (when given) holds after each wait.
    QCoro::Task<CoreAnswer> _send(QByteArray method, QString pathAndQuery, std::optional<json::Json> body,
                                  std::chrono::milliseconds limit, std::function<bool()> wanted = {});
    QCoro::Task<CoreAnswer> _send(QByteArray method, QString pathAndQuery, std::optional<json::Json> body = std::nullopt);

    CoreApiOptions _options;
    CoreListenerCheck _coreCheck;
    // The statistics' kept-alive connection, made on first use on the thread that asks.
    std::unique_ptr<CoreReadLink> _statsLink;
    std::unique_ptr<launch::ProcessLauncher> _launcher;
    std::vector<std::unique_ptr<launch::Process>> _startedCores;
    std::optional<QString> _lastConnectRefusal;
};

}  // namespace zelk::app
