/*
 * Talks to the core's local HTTP API. Each request is resolved against the base URL and sent
 * through sendToCore, together with a listener check built once from the options. _send sends
 * again while the core answers busy and time is left. When the core cannot be reached at all,
 * several calls start the core program with _ensureCoreRunning. Status and stats reads use a kept
 * read link when one is usable. Public methods turn answers into profiles, statuses, JSON or
 * bools: some catch every exception and return a default, others rethrow any CoreApiError that is
 * not a socket failure.
 */
#include "app/services/core_api_service.h"

#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "app/models/data_error.h"
#include "app/services/endpoints.h"
#include "common/api/routes.h"
#include "common/fs/files.h"

namespace zelk::app {
namespace {

QString route(const char* path) { return QString::fromLatin1(path); }

using namespace std::chrono_literals;

// Time a newly started core gets to bind its port before the caller goes on.
constexpr auto kCoreStartWait = 500ms;
const char* const kCoreProgram = "zelkvpn-core.exe";

// A socket failure means the core could not be reached. Only this failure leads to starting the
// core or to disconnect() giving false; other failures are rethrown.
bool isSocketFailure(const CoreApiError& e) { return e.failure() == CoreFailure::socket; }

// A connect also takes a protocol failure, an answer the reader refused, as a reason to start the
// core and send once more.
bool canReachCoreAgain(const CoreApiError& e) {
    return e.failure() == CoreFailure::socket || e.failure() == CoreFailure::protocol;
}

// Builds {"id": id}, the body for connect and delete.
json::Json idBody(const QString& id) {
    json::Json body = json::Json::object();
    body["id"] = id.toStdString();
    return body;
}

// What fetchStats() gives when no stats object can be read, so callers always get the three
// counters.
json::Json zeroStats() {
    json::Json stats = json::Json::object();
    stats["bytes_sent"] = 0;
    stats["bytes_received"] = 0;
    stats["connection_time"] = 0;
    return stats;
}

// An explicit coreProgram wins over the check for a listener in coreDir. The check goes with every
// request and with the read link.
CoreListenerCheck checkFor(const CoreApiOptions& options) {
    return options.coreProgram.isEmpty() ? CoreListenerCheck::inFolder(options.coreDir)
                                         : CoreListenerCheck(options.coreProgram);
}

}  // namespace

// _coreCheck is built from _options after the move, so _options must be declared before it. After
// this body the clock is never null, and _send and _ensureCoreRunning dereference it.
CoreApiService::CoreApiService(CoreApiOptions options) : _options(std::move(options)), _coreCheck(checkFor(_options)) {
    if (_options.baseUrl.isEmpty()) _options.baseUrl = QUrl(QString::fromLatin1(endpoints::kCoreBaseUrl));
    if (!_options.clock) _options.clock = &Clock::system();
}

// A single sending with no busy handling. An absolute path replaces the base URL's path and keeps
// its scheme, host and port.
QCoro::Task<CoreAnswer> CoreApiService::_sendOnce(QByteArray method, QString pathAndQuery, std::optional<json::Json> body,
                                                  std::chrono::milliseconds limit) {
    const QUrl url = _options.baseUrl.resolved(QUrl(pathAndQuery));
    co_return co_await sendToCore(url, std::move(method), std::move(body), limit, _coreCheck);
}

// The busy answer is given before the core runs any handler, so whatever the route, sending the
// request again does it once, not twice. The time limit is checked again after each wait (a timer
// may fire late), and what is left of it is the next sending's own limit.
QCoro::Task<CoreAnswer> CoreApiService::_send(QByteArray method, QString pathAndQuery, std::optional<json::Json> body,
                                              std::chrono::milliseconds limit, std::function<bool()> wanted) {
    Clock& clock = *_options.clock;
    // The deadline is fixed once, on the monotonic clock, so later waits and sendings share one
    // limit.
    const auto deadline = clock.monotonicNow() + limit;
    std::chrono::milliseconds left = limit;
    for (;;) {
        CoreAnswer answer = co_await _sendOnce(method, pathAndQuery, body, left);
        // busyWait() gives the wait the core asked for only when the answer is a busy one. Any
        // other answer goes back to the caller as it is.
        const std::optional<std::chrono::milliseconds> wait = busyWait(answer);
        if (!wait) co_return answer;
        const auto logBusy = [&](const char* why) {
            qWarning().noquote() << QStringLiteral("ZelkVPN: %1 %2: the core was busy; not asked again: %3")
                                        .arg(QString::fromLatin1(method), pathAndQuery, QString::fromLatin1(why));
        };
        // With a 2000 ms limit, 1500 ms gone and an 800 ms wait asked for, 1500 + 800 ≥ 2000, so
        // the busy answer itself is returned.
        if (clock.monotonicNow() + *wait >= deadline) {
            logBusy("its time limit leaves no room for the wait the core asked for");
            co_return answer;
        }
        co_await clock.sleep(*wait);
        // Recomputed after the sleep because a timer may fire late. With 2000 ms, a first sending
        // of 300 ms and a 500 ms wait that took 700 ms, 1000 ms are left.
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.monotonicNow());
        if (left <= std::chrono::milliseconds::zero()) {
            logBusy("its time limit has passed");
            co_return answer;
        }
        // wanted is asked only after a wait, never before the first sending, so a caller can stop
        // the retries once it has lost interest.
        if (wanted && !wanted()) {
            logBusy("it is no longer wanted");
            co_return answer;
        }
    }
}

QCoro::Task<CoreAnswer> CoreApiService::_send(QByteArray method, QString pathAndQuery, std::optional<json::Json> body) {
    co_return co_await _send(std::move(method), std::move(pathAndQuery), std::move(body), _options.requestLimit);
}

// No answer means the core could not be reached. The core is then started, its start result is
// ignored, and the request is not sent again. Any other failure propagates.
QCoro::Task<std::optional<CoreAnswer>> CoreApiService::_sendStartingCore(QByteArray method, QString path,
                                                                         std::optional<json::Json> body) {
    std::optional<CoreAnswer> answer;
    try {
        answer = co_await _send(std::move(method), std::move(path), std::move(body));
    } catch (const CoreApiError& e) {
        if (!isSocketFailure(e)) throw;
    }
    if (!answer) co_await _ensureCoreRunning();
    co_return answer;
}

// Gives "unknown" when the core could not be reached.
QCoro::Task<QString> CoreApiService::fetchStatus() {
    const Status status = co_await fetchFullStatus();
    co_return status.state;
}

// "unknown" and every state other than disconnected and failed count as holding something, as does
// a kill-switch hold.
bool CoreApiService::Status::holdsNothing() const {
    return !killSwitchHold && (state == QLatin1String("disconnected") || state == QLatin1String("failed"));
}

namespace {

// Reads the status answer into `status`; throws DataError for one that is not an object or whose
// state is not a text. A profile id of another kind is taken as none: the state still stands.
void readStatusAnswer(const CoreAnswer& answer, CoreApiService::Status& status) {
    const json::Json body = answer.json();
    if (!body.is_object()) throw DataError("status answer is not an object");
    const auto hold = body.find("killSwitchHold");
    // A missing or non-boolean killSwitchHold counts as no hold.
    status.killSwitchHold = hold != body.end() && hold->is_boolean() && hold->get<bool>();
    const auto state = body.find("state");
    // A missing or null state keeps the caller's "unknown", and the profile id is then not read.
    if (state == body.end() || state->is_null()) return;
    if (!state->is_string()) throw DataError("status member \"state\" is not a text");
    status.state = QString::fromStdString(state->get<std::string>());
    const auto profile = body.find("profileId");
    if (profile != body.end() && profile->is_string())
        status.profileId = QString::fromStdString(profile->get<std::string>());
}

}  // namespace

// One sending with no busy handling. On a socket failure it records whether a stranger holds the
// core's address, starts the core and returns "unknown".
QCoro::Task<CoreApiService::Status> CoreApiService::fetchFullStatus() {
    Status status{QStringLiteral("unknown")};
    std::optional<CoreAnswer> answer;
    try {
        answer = co_await _sendOnce("GET", route(api::routes::kStatus), std::nullopt, _options.requestLimit);
    } catch (const CoreApiError& e) {
        if (!isSocketFailure(e)) throw;
        status.strangerHolds = e.strangerHolds();
    }
    if (!answer) {
        co_await _ensureCoreRunning();
        co_return status;
    }
    readStatusAnswer(*answer, status);
    co_return status;
}

// Like fetchFullStatus() but over the kept link, and it never starts the core.
QCoro::Task<CoreApiService::Status> CoreApiService::readStatus() {
    Status status{QStringLiteral("unknown")};
    std::optional<CoreAnswer> answer;
    try {
        answer = co_await _readKept(route(api::routes::kStatus), ReadAhead::no, {});
    } catch (const CoreApiError& e) {
        if (!isSocketFailure(e)) throw;
        status.strangerHolds = e.strangerHolds();
    }
    if (answer) readStatusAnswer(*answer, status);
    co_return status;
}

// An empty list when the core could not be reached or the body is not an array.
QCoro::Task<QList<Profile>> CoreApiService::fetchProfiles() {
    const std::optional<CoreAnswer> answer = co_await _sendStartingCore("GET", route(api::routes::kProfiles));
    QList<Profile> profiles;
    if (!answer) co_return profiles;
    const json::Json body = answer->json();
    if (body.is_array()) {
        for (const auto& record : body) profiles.append(Profile::fromMap(record));
    }
    co_return profiles;
}

// An absent name or country is sent as an empty text. The result is none for an unreachable core,
// a refusal, or a body that is not an object.
QCoro::Task<std::optional<Profile>> CoreApiService::importVless(QString url, std::optional<QString> name,
                                                                std::optional<QString> country) {
    json::Json request = json::Json::object();
    request["url"] = url.toStdString();
    request["name"] = name.value_or(QString()).toStdString();
    request["country"] = country.value_or(QString()).toStdString();
    const std::optional<CoreAnswer> answer = co_await _sendStartingCore("POST", route(api::routes::kImport),
                                                                        std::move(request));
    if (!answer || !answer->isSuccess()) co_return std::nullopt;
    const json::Json body = answer->json();
    if (!body.is_object()) co_return std::nullopt;
    co_return Profile::fromMap(body);
}

// An empty id gives false without any request, and any exception gives false.
QCoro::Task<bool> CoreApiService::deleteProfile(QString id) {
    if (id.isEmpty()) co_return false;
    try {
        json::Json body = idBody(id);
        const CoreAnswer answer = co_await _send("POST", route(api::routes::kDeleteProfile), std::move(body));
        co_return answer.isSuccess();
    } catch (const std::exception&) {
        co_return false;
    }
}

// Records the refusal's non-empty "error" text. A success, or a body that cannot be read, leaves
// no refusal recorded.
bool CoreApiService::_connectAnswered(const CoreAnswer& answer) {
    _lastConnectRefusal.reset();
    if (answer.isSuccess()) return true;
    try {
        const json::Json body = answer.json();
        const auto error = body.is_object() ? body.find("error") : body.end();
        if (error != body.end() && error->is_string() && !error->get<std::string>().empty())
            _lastConnectRefusal = QString::fromStdString(error->get<std::string>());
    } catch (const std::exception&) {
        // A refusal without a reason the app can read.
    }
    return false;
}

// The refusal is reset first, so a rethrown error never leaves an earlier refusal in place. A
// socket or protocol failure leads to starting the core and one more sending.
QCoro::Task<bool> CoreApiService::connectById(QString id, std::function<bool()> wanted) {
    _lastConnectRefusal.reset();
    std::optional<CoreAnswer> answer;
    try {
        json::Json body = idBody(id);
        answer = co_await _send("POST", route(api::routes::kConnect), std::move(body), _options.connectLimit, wanted);
    } catch (const CoreApiError& e) {
        if (!canReachCoreAgain(e)) throw;
    }
    // A status is the core's verdict (a refusal such as 400 or 404 is final).
    if (answer) co_return _connectAnswered(*answer);
    // A missing program or a failed launch gives false without a second sending.
    const bool started = co_await _ensureCoreRunning();
    if (!started) co_return false;
    co_return co_await _retryConnect(std::move(id), std::move(wanted));
}

// The last attempt: any exception here gives false.
QCoro::Task<bool> CoreApiService::_retryConnect(QString id, std::function<bool()> wanted) {
    try {
        json::Json body = idBody(id);
        const CoreAnswer answer = co_await _send("POST", route(api::routes::kConnect), std::move(body),
                                                 _options.connectLimit, std::move(wanted));
        co_return _connectAnswered(answer);
    } catch (const std::exception&) {
        co_return false;
    }
}

// The limit defaults to the options' disconnect limit. Only a reconnect sends a body, {"reason":
// …}; other reasons send none. A socket failure gives false and starts no core, while any other
// CoreApiError propagates.
QCoro::Task<bool> CoreApiService::disconnect(std::optional<std::chrono::milliseconds> limit, DisconnectReason reason) {
    try {
        const std::chrono::milliseconds waited = limit.value_or(_options.disconnectLimit);
        std::optional<json::Json> body;
        if (reason == DisconnectReason::reconnect) body = json::Json{{"reason", api::routes::kDisconnectReasonReconnect}};
        const CoreAnswer answer = co_await _send("POST", route(api::routes::kDisconnect), std::move(body), waited);
        co_return answer.isSuccess();
    } catch (const CoreApiError& e) {
        if (!isSocketFailure(e)) throw;
    }
    co_return false;
}

// The link is made once, and only when the base URL can be reached by it. A one-off request is
// used when there is no link, when the link is busy with another read, or when the link belongs to
// another thread.
QCoro::Task<CoreAnswer> CoreApiService::_readKept(QString path, ReadAhead ahead, std::chrono::milliseconds period) {
    if (!_statsLink && CoreReadLink::canReach(_options.baseUrl)) {
        _statsLink = std::make_unique<CoreReadLink>(_options.baseUrl, _coreCheck);
    }
    if (!_statsLink || _statsLink->busy() || _statsLink->thread() != QThread::currentThread()) {
        co_return co_await _sendOnce("GET", path, std::nullopt, _options.requestLimit);
    }
    // An answer sent ahead is taken if it was asked for within two periods.
    co_return co_await _statsLink->get(path, _options.requestLimit, ahead, 2 * period);
}

// Every failure, and any body that is not an object, reads as zero counters, the same as a
// connection without traffic.
QCoro::Task<json::Json> CoreApiService::fetchStats(ReadAhead ahead, std::chrono::milliseconds period) {
    try {
        const CoreAnswer answer = co_await _readKept(route(api::routes::kStats), ahead, period);
        json::Json body = answer.json();
        if (body.is_object()) co_return body;
    } catch (const std::exception&) {
    }
    co_return zeroStats();
}

// An empty object on any failure.
QCoro::Task<json::Json> CoreApiService::fetchSettings() {
    try {
        const CoreAnswer answer = co_await _send("GET", route(api::routes::kSettings));
        json::Json body = answer.json();
        if (body.is_object()) co_return body;
    } catch (const std::exception&) {
    }
    co_return json::Json::object();
}

// Nothing is caught here, so errors from _send reach the setters' callers. True only for a success
// status.
QCoro::Task<bool> CoreApiService::_postSetting(json::Json body) {
    const CoreAnswer answer = co_await _send("POST", route(api::routes::kSettings), std::move(body));
    co_return answer.isSuccess();
}

// An empty list sends an empty array.
QCoro::Task<bool> CoreApiService::setTunDns(QStringList servers) {
    json::Json list = json::Json::array();
    for (const QString& s : servers) list.push_back(s.toStdString());
    json::Json body = json::Json::object();
    body["tunDns"] = std::move(list);
    co_return co_await _postSetting(std::move(body));
}

QCoro::Task<bool> CoreApiService::setDnsProtectionEnabled(bool enabled) {
    json::Json body = json::Json::object();
    body["dnsProtectionEnabled"] = enabled;
    co_return co_await _postSetting(std::move(body));
}

QCoro::Task<bool> CoreApiService::setKillSwitchEnabled(bool enabled) {
    json::Json body = json::Json::object();
    body["killSwitchEnabled"] = enabled;
    co_return co_await _postSetting(std::move(body));
}

// The limit goes into the query. A missing or non-array "logs" member, or any exception, gives an
// empty list.
QCoro::Task<std::vector<json::Json>> CoreApiService::fetchLogs(int limit) {
    std::vector<json::Json> records;
    try {
        const QString pathAndQuery = route(api::routes::kLogs) + QStringLiteral("?limit=%1").arg(limit);
        const CoreAnswer answer = co_await _send("GET", pathAndQuery);
        const json::Json body = answer.json();
        const auto logs = body.is_object() ? body.find("logs") : body.end();
        if (logs != body.end() && logs->is_array()) {
            for (const auto& record : *logs) {
                // A single record that is not an object empties the whole result.
                if (!record.is_object()) co_return std::vector<json::Json>{};
                records.push_back(record);
            }
        }
    } catch (const std::exception&) {
        records.clear();
    }
    co_return records;
}

QCoro::Task<bool> CoreApiService::clearLogs() {
    try {
        const CoreAnswer answer = co_await _send("DELETE", route(api::routes::kLogs));
        co_return answer.isSuccess();
    } catch (const std::exception&) {
        co_return false;
    }
}

// Starts zelkvpn-core.exe from its folder without arguments, without a shell and with its
// standard streams going nowhere, then gives it a moment to bind its port. Whether it now
// answers is not checked: a second core that finds the port taken ends by itself. Like the core
// the runner starts, it is told when this process ends (however it ends) and then leaves the
// network as the kill switch says before it goes, and it is kept out of the terminal's process
// group. Its environment is the system's with the user's folders (its data folder is found by
// APPDATA), as the runner starts it.
QCoro::Task<bool> CoreApiService::_ensureCoreRunning() {
    // Without a configured folder, the core is looked for next to this program.
    const QString dir = _options.coreDir.isEmpty() ? QCoreApplication::applicationDirPath() : _options.coreDir;
    const QString program = QDir(dir).filePath(QString::fromLatin1(kCoreProgram));
    // No program file means nothing is launched and the result is false.
    if (!QFileInfo::exists(program)) co_return false;

    if (!_launcher) _launcher = launch::makeSystemLauncher();
    // Handles of cores that have ended are dropped; dropping a live one would end it.
    std::erase_if(_startedCores, [](const std::unique_ptr<launch::Process>& p) { return p->exited(); });
    launch::LaunchSpec spec;
    spec.program = fs::pathFromText(program.toStdString());
    spec.workDir = fs::pathFromText(dir.toStdString());
    spec.parentEnd = launch::ParentEnd::AskToEnd;
    spec.ownProcessGroup = true;
    spec.environment = launch::Environment::SystemAndUserFolders;
    auto started = _launcher->start(spec);
    if (!started) co_return false;
    const qint64 pid = (*started)->id();
    // The handle is kept so the core lives on; onCoreStarted receives its process id.
    _startedCores.push_back(std::move(*started));
    if (_options.onCoreStarted) _options.onCoreStarted(pid);

    // True after the wait, whether or not the core now answers.
    co_await _options.clock->sleep(kCoreStartWait);
    co_return true;
}

}  // namespace zelk::app
