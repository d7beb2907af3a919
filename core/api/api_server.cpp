#include "core/api/api_server.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/api/routes.h"
#include "common/base/duration.h"
#include "common/base/strings.h"
#include "common/log/log.h"
#include "core/logs/logs_route.h"

namespace zelk::api {
namespace {

using Clock = std::chrono::steady_clock;

// A request body: one JSON value from its start, whatever follows ignored. Nothing when the
// body is empty or malformed; members are checked by the caller's FieldReader.
std::optional<json::Json> decodeBody(const std::string& body) {
    auto doc = json::parseFirstValue(body);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

std::string since(Clock::time_point start) { return formatDuration(Clock::now() - start); }

Response invalidJson() { return Response::error(400, "invalid json"); }

// The body's "id" member ("" when absent); nothing when the body is malformed or "id" is not a
// string, which the caller answers as invalid JSON.
std::optional<std::string> requestId(const Request& r) {
    const auto doc = decodeBody(r.body);
    if (!doc) return std::nullopt;
    std::string id;
    json::FieldReader reader(*doc);
    reader.read("id", id);
    if (reader.typeError()) return std::nullopt;
    return id;
}

// Why the disconnect route is asked: the body's "reason" member. Without one (an empty or
// malformed body, as the page and older clients send) it is the user's word; "reconnect" is a
// client taking the connection down to make it again, which leaves a kill switch's block standing.
// Nothing for a reason that is not a string or not one of the two.
std::optional<orchestrator::DisconnectReason> disconnectReason(const Request& r) {
    const auto doc = decodeBody(r.body);
    if (!doc || !doc->is_object()) return orchestrator::DisconnectReason::User;
    std::string reason;
    json::FieldReader reader(*doc);
    reader.read("reason", reason);
    if (reader.typeError()) return std::nullopt;
    if (reason.empty() || reason == routes::kDisconnectReasonUser) return orchestrator::DisconnectReason::User;
    if (reason == routes::kDisconnectReasonReconnect) return orchestrator::DisconnectReason::Reconnect;
    return std::nullopt;
}

json::Json stateBody(orchestrator::State state) {
    json::Json body = json::Json::object();
    body["state"] = orchestrator::toString(state);
    return body;
}

json::Json statsBody(uint64_t received, uint64_t sent, int64_t seconds) {
    json::Json body = json::Json::object();
    body["bytes_received"] = received;
    body["bytes_sent"] = sent;
    body["connection_time"] = seconds;
    return body;
}

json::Json statusBody(const char* status) {
    json::Json body = json::Json::object();
    body["status"] = status;
    return body;
}

}  // namespace

apiServer::apiServer(Deps deps)
    : cfg_(std::move(deps.cfg)),
      store_(*deps.store),
      settings_(std::move(deps.settings)),
      settingsPath_(std::move(deps.settingsPath)),
      coreDir_(std::move(deps.coreDir)),
      plat_(deps.plat),
      platOpt_(std::move(deps.platOpt)),
      builder_(deps.builder),
      stats_(deps.stats),
      profiles_(std::move(deps.profiles)),
      orch_(*deps.orch),
      disconnectWorkLimit_(deps.disconnectWorkLimit) {
    {
        std::lock_guard lock(settingsMu_);
        settingsChanged();
    }
    {
        std::lock_guard lock(mu_);
        profilesChanged();
    }
    for (size_t i = 0; i < stateAnswers_.size(); ++i) {
        stateAnswers_[i] = prepareJson(stateBody(static_cast<orchestrator::State>(i)));
    }
    noStatsAnswer_ = prepareJson(statsBody(0, 0, 0));
}

void apiServer::profilesChanged() {
    json::Json list = json::Json::array();
    for (const auto& p : profiles_) list.push_back(profile::toJson(p));
    profilesAnswer_.store(prepareJson(list));
}

void apiServer::settingsChanged() { settingsAnswer_.store(prepareJson(config::toJson(settings_))); }

void apiServer::registerRoutes(Router& router) {
    const auto bind = [this](Response (apiServer::*h)(const Request&)) {
        return [this, h](const Request& r) { return (this->*h)(r); };
    };
    // The routes the app asks often and that answer at once (from memory, or the interface counters
    // of one kernel call) run on the connection's own thread; connect and disconnect have a lane
    // of their own, and the log reads, which cost the most, one with the fewest threads.
    router.add(routes::kProfiles, "GET", bind(&apiServer::handleProfiles), Runs::Quick);
    router.add(routes::kImport, "POST", bind(&apiServer::handleImport));
    router.add(routes::kDeleteProfile, "POST", bind(&apiServer::handleDeleteProfile));
    router.add(routes::kConnect, "POST", bind(&apiServer::handleConnect), Runs::Connection);
    router.add(routes::kDisconnect, "POST", bind(&apiServer::handleDisconnect), Runs::Connection);
    router.add(routes::kStatus, "GET", bind(&apiServer::handleStatus), Runs::Quick);
    router.add(routes::kSettings, "GET", bind(&apiServer::handleGetSettings), Runs::Quick);
    router.add(routes::kSettings, "POST", bind(&apiServer::handlePostSettings));
    router.add(routes::kStats, "GET", bind(&apiServer::handleStats), Runs::Quick);
    router.add(routes::kLogs, "GET", bind(&apiServer::handleLogs), Runs::Bulk);
    router.add(routes::kLogs, "DELETE", bind(&apiServer::handleLogs), Runs::Bulk);
}

Result<profile::Profile> apiServer::findProfile(const std::string& id) {
    std::lock_guard lock(mu_);
    for (const auto& p : profiles_) {
        if (p.ID == id) return p;
    }
    return Error("not found");
}

Response apiServer::handleProfiles(const Request&) { return Response::prepared(200, profilesAnswer_.load()); }

Response apiServer::handleImport(const Request& r) {
    const auto doc = decodeBody(r.body);
    if (!doc) return invalidJson();
    std::string url;
    std::string name;
    std::string country;
    json::FieldReader reader(*doc);
    reader.read("url", url).read("name", name).read("country", country);
    if (reader.typeError()) return invalidJson();

    auto parsed = profile::ParseVLESSURL(url);
    if (!parsed) return Response::error(400, parsed.error().message());
    profile::Profile p = std::move(*parsed);
    if (const auto n = trimSpace(name); !n.empty()) p.Name = std::string(n);
    if (const auto c = trimSpace(country); !c.empty()) p.Country = std::string(c);
    p.UpdatedAt = Time::now();

    Status saved;
    {
        std::lock_guard lock(mu_);
        profiles_.push_back(p);
        saved = store_.SaveAll(profiles_, store::kMaxStoreBytes);
        // A store that would grow past its size keeps none of it, in memory either.
        if (!saved && saved.error().code() == store::kStoreFull) {
            profiles_.pop_back();
        } else {
            profilesChanged();
        }
    }
    if (!saved && saved.error().code() == store::kStoreFull) {
        log::line("api/import: " + saved.error().message());
        return Response::error(400, "profile store is full");
    }
    if (!saved) {
        // The profile stays in memory: listed now, written with the next successful save.
        log::line("api/import: save failed: " + saved.error().message());
        return Response::error(500, "failed to save profile");
    }
    return Response::json(200, profile::toJson(p));
}

Response apiServer::handleDeleteProfile(const Request& r) {
    const auto requested = requestId(r);
    if (!requested) return invalidJson();
    const std::string& id = *requested;
    if (trimSpace(id).empty()) return Response::error(400, "missing id");

    std::lock_guard lock(mu_);
    const auto it = std::find_if(profiles_.begin(), profiles_.end(), [&id](const auto& p) { return p.ID == id; });
    if (it == profiles_.end()) return Response::error(404, "profile not found");
    profiles_.erase(it);
    profilesChanged();
    if (auto saved = store_.SaveAll(profiles_); !saved) {
        log::line("api/profiles/delete: save failed: " + saved.error().message());
        return Response::error(500, "failed to save profile");
    }
    return Response::json(200, statusBody("deleted"));
}

Response apiServer::handleConnect(const Request& r) {
    const auto start = Clock::now();
    const auto requested = requestId(r);
    if (!requested) return invalidJson();
    const std::string& id = *requested;
    auto p = findProfile(id);
    if (!p) return Response::error(404, "profile not found");

    log::line("api/connect start id=" + id);
    if (auto st = orch_.Connect(*p); !st) {
        log::line("api/connect failed in " + since(start) + ": " + st.error().message());
        return Response::error(400, st.error().message());
    }
    log::line("api/connect ok in " + since(start));
    {
        std::lock_guard lock(statsMu_);
        connectedAt_ = Time::now();
    }
    return Response::json(200, statusBody("connected"));
}

Response apiServer::handleDisconnect(const Request& r) {
    const auto start = Clock::now();
    const auto reason = disconnectReason(r);
    if (!reason) return Response::error(400, "invalid disconnect reason");
    const bool usersWord = *reason == orchestrator::DisconnectReason::User;
    log::line(usersWord ? "api/disconnect start" : "api/disconnect start (reconnect: the kill switch holds)");
    // The user's word gives the network back whatever the kill switch says; a reconnect's leaves
    // the block standing for the connect that follows.
    Status disconnected = orch_.Disconnect(*reason);
    // No connection, but the kill switch holds the network for one that ended (after a crash or
    // a restart): the user's disconnect lets it go.
    if (!disconnected && usersWord && plat_ != nullptr && plat_->ReleaseHold()) {
        log::line("api/disconnect: the kill switch's hold is let go");
        disconnected = Status();
    }
    // The platform gives IPv6 back on its own task. The answer waits for it: the app and the
    // runner end the core right after this answer (quitting), which would cut the restore short.
    // Past the limit it is answered all the same; a core ended before the restore is done finds
    // the rest in its network journal at its next start.
    if (plat_ != nullptr && !plat_->WaitForCleanupWork(disconnectWorkLimit_)) {
        log::line("api/disconnect: the network restore still runs after " + formatDuration(disconnectWorkLimit_) +
                  "; answering without it");
    }
    if (!disconnected) {
        log::line("api/disconnect failed in " + since(start) + ": " + disconnected.error().message());
        return Response::error(400, disconnected.error().message());
    }
    log::line("api/disconnect ok in " + since(start));
    {
        std::lock_guard lock(statsMu_);
        connectedAt_ = Time();
    }
    return Response::json(200, statusBody("disconnected"));
}

Response apiServer::handleStatus(const Request&) {
    const orchestrator::State state = orch_.State();
    // Without a connection of its own the core may still hold the network for the kill switch;
    // the app must then leave it as it is.
    const bool settled = state == orchestrator::State::Disconnected || state == orchestrator::State::Failed;
    if (settled && plat_ != nullptr && plat_->KillSwitchHolds()) {
        json::Json body = stateBody(state);
        body["killSwitchHold"] = true;
        return Response::json(200, body);
    }
    // A connection names its profile, whichever client made it, so every client can show it.
    // Read after the state: the profile is named before the state says connecting.
    if (!settled) {
        if (auto profileId = orch_.ProfileId()) return Response::prepared(200, connectionAnswer(state, profileId));
    }
    if (const auto i = static_cast<size_t>(state); i < stateAnswers_.size())
        return Response::prepared(200, stateAnswers_[i]);
    return Response::json(200, stateBody(state));
}

apiServer::Answer apiServer::connectionAnswer(orchestrator::State state,
                                              const std::shared_ptr<const std::string>& profileId) {
    // The same connect names its profile by the same pointer: the answers are made once for it.
    std::shared_ptr<const ConnectionAnswers> answers = connectionAnswers_.load();
    if (!answers || answers->profileId != profileId) {
        const auto made = [&](orchestrator::State s) {
            json::Json body = stateBody(s);
            body["profileId"] = *profileId;
            return prepareJson(body);
        };
        answers = std::make_shared<const ConnectionAnswers>(
            ConnectionAnswers{profileId, made(orchestrator::State::Connecting), made(orchestrator::State::Connected)});
        // Several threads may make them at once; whichever is kept, each is the same text.
        connectionAnswers_.store(answers);
    }
    return state == orchestrator::State::Connecting ? answers->connecting : answers->connected;
}

Response apiServer::handleStats(const Request&) {
    if (orch_.State() != orchestrator::State::Connected) return Response::prepared(200, noStatsAnswer_);
    if (stats_ == nullptr) return Response::error(500, "interface statistics are not available");
    auto counters = stats_->InterfaceStatsByName(cfg_.TunName);
    if (!counters) return Response::error(500, counters.error().message());
    Time at;
    {
        std::lock_guard lock(statsMu_);
        at = connectedAt_;
    }
    const int64_t seconds = at.isZero() ? 0 : Time::now().nanosSince(at) / 1'000'000'000;
    return Response::json(200, statsBody(counters->bytesReceived, counters->bytesSent, seconds));
}

Response apiServer::handleGetSettings(const Request&) { return Response::prepared(200, settingsAnswer_.load()); }

Response apiServer::handlePostSettings(const Request& r) {
    const auto doc = decodeBody(r.body);
    if (!doc) return invalidJson();
    std::optional<bool> killSwitch;
    std::optional<bool> dnsProtection;
    std::optional<std::vector<std::string>> tunDns;
    json::FieldReader reader(*doc);
    reader.read("killSwitchEnabled", killSwitch).read("dnsProtectionEnabled", dnsProtection).read("tunDns", tunDns);
    if (reader.typeError()) return invalidJson();
    if (!killSwitch && !dnsProtection && !tunDns) return Response::error(400, "no settings provided");

    // One change at a time from validation to hand-over, so two requests cannot leave the
    // file, the memory and the platform each holding a different one.
    std::lock_guard change(settingsChangeMu_);
    std::optional<std::vector<std::string>> canonicalDns;
    if (tunDns) {
        auto valid = config::validateDNS(*tunDns);
        if (!valid) return Response::error(400, valid.error().message());
        canonicalDns = std::move(*valid);
    }
    config::appSettings previous;
    config::appSettings next;
    {
        std::lock_guard lock(settingsMu_);
        previous = settings_;
        next = settings_;
        if (killSwitch) next.KillSwitchEnabled = *killSwitch;
        if (dnsProtection) next.DNSProtectionEnabled = *dnsProtection;
        if (canonicalDns) next.TunDNS = std::move(canonicalDns);
        settings_ = next;
        settingsChanged();
    }
    if (auto saved = config::saveSettings(settingsPath_, next); !saved) {
        // Memory follows the file: what GET shows is what the next start will read.
        {
            std::lock_guard lock(settingsMu_);
            settings_ = previous;
            settingsChanged();
        }
        log::line("api/settings: save failed: " + saved.error().message());
        return Response::error(500, "failed to save settings");
    }
    applySettingsChange(next, killSwitch.has_value(), dnsProtection.has_value(), tunDns.has_value());
    return Response::json(200, config::toJson(next));
}

void apiServer::applySettingsChange(const config::appSettings& next, bool killSwitchGiven, bool dnsProtectionGiven,
                                    bool tunDnsGiven) {
    if (plat_ != nullptr) {
        if (killSwitchGiven) {
            if (auto st = plat_->SetKillSwitchEnabled(next.KillSwitchEnabled); !st) {
                log::line("api/settings: kill switch: " + st.error().message());
            }
        }
        if (dnsProtectionGiven) {
            if (auto st = plat_->SetDNSProtectionEnabled(next.DNSProtectionEnabled); !st) {
                log::line("api/settings: dns protection: " + st.error().message());
            }
        }
    }
    if (!tunDnsGiven && !dnsProtectionGiven) return;
    const std::vector<std::string> base = config::baseTunDNS(next, cfg_.TunDNS);
    platOpt_.TunDNS = config::effectiveTunDNS(next, base);
    // Taken in every state, for the next connect: one under way keeps the options it started
    // with, and the platform's own DNS-protection flag covers the connection that is up.
    (void)orch_.UpdatePlatformOptions(platOpt_);
    if (plat_ != nullptr) plat_->SetDefaults(platOpt_);
    if (builder_ != nullptr) builder_->SetDnsOptions(config::proxyDnsOptions(next, base));
}

Response apiServer::handleLogs(const Request& r) {
    if (r.method == "DELETE") {
        logs::clearProxyLogs(coreDir_);
        return Response::json(200, statusBody("cleared"));
    }
    const std::optional<std::string> limit = r.queryParam("limit");
    return Response::json(200, logs::readProxyLogs(coreDir_, logs::logLimit(limit)));
}

}  // namespace zelk::api
