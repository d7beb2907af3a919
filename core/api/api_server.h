#pragma once
// The API object behind the local HTTP routes: the profile list (the truth in memory, saved
// after each change), the settings, and the connection through the orchestrator.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/base/time.h"
#include "core/api/router.h"
#include "core/config/app_config.h"
#include "core/config/prepare_options.h"
#include "core/config/settings.h"
#include "core/orchestrator/orchestrator.h"
#include "core/profile/profile.h"
#include "core/store/file_store.h"

namespace zelk::api {

// The TUN platform's switches, as the settings and disconnect routes drive them.
class PlatformControl {
public:
    virtual ~PlatformControl() = default;
    virtual Status SetKillSwitchEnabled(bool enabled) = 0;
    virtual Status SetDNSProtectionEnabled(bool enabled) = 0;
    virtual void SetDefaults(const config::PrepareOptions& options) = 0;
    // Waits, at most limit, for the network restore a disconnect left running in the background;
    // true once it has ended (or when there was none).
    virtual bool WaitForCleanupWork(std::chrono::milliseconds limit) = 0;
    // The kill switch holds the changes of a connection that has ended (traffic stays blocked
    // until the user's word). Answers at once, without waiting for a connect or a disconnect.
    virtual bool KillSwitchHolds() const = 0;
    // Lets go of a hold while no connection is up (the user's disconnect): the network as before
    // the held connection. False when nothing was held.
    virtual bool ReleaseHold() = 0;
};

// How long a disconnect waits for its network restore before it answers all the same.
inline constexpr std::chrono::milliseconds kDisconnectWorkLimit{30'000};

// The proxy configuration builder's DNS fields; replaced as one unit.
class DnsOptionsTarget {
public:
    virtual ~DnsOptionsTarget() = default;
    virtual void SetDnsOptions(const config::ProxyDnsOptions& options) = 0;
};

struct InterfaceCounters {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
};

// The TUN adapter's byte counters.
class InterfaceStats {
public:
    virtual ~InterfaceStats() = default;
    virtual Result<InterfaceCounters> InterfaceStatsByName(const std::string& name) = 0;
};

class apiServer {
public:
    struct Deps {
        config::appConfig cfg;
        store::FileStore* store = nullptr;
        config::appSettings settings;
        std::filesystem::path settingsPath;
        // The folder of the core's own files; the proxy program's logs are in its "logs".
        std::filesystem::path coreDir;
        PlatformControl* plat = nullptr;  // may be absent
        config::PrepareOptions platOpt;
        DnsOptionsTarget* builder = nullptr;  // may be absent
        InterfaceStats* stats = nullptr;      // may be absent
        std::vector<profile::Profile> profiles;
        orchestrator::Orchestrator* orch = nullptr;
        std::chrono::milliseconds disconnectWorkLimit = kDisconnectWorkLimit;
    };

    explicit apiServer(Deps deps);

    // The route table of the API.
    void registerRoutes(Router& router);

    Response handleProfiles(const Request& r);
    Response handleImport(const Request& r);
    Response handleDeleteProfile(const Request& r);
    Response handleConnect(const Request& r);
    Response handleDisconnect(const Request& r);
    Response handleStatus(const Request& r);
    Response handleStats(const Request& r);
    Response handleGetSettings(const Request& r);
    Response handlePostSettings(const Request& r);
    // GET reads the proxy program's logs, DELETE empties them (core/logs).
    Response handleLogs(const Request& r);

private:
    using Answer = std::shared_ptr<const std::string>;

    Result<profile::Profile> findProfile(const std::string& id);
    // The profile list's answer, made again after each change of the list. Called with mu held.
    void profilesChanged();
    // The settings' answer, made again after each change. Called with settingsMu held.
    void settingsChanged();
    // The status answer of a connection under way or up, for the profile the orchestrator names.
    Answer connectionAnswer(orchestrator::State state, const std::shared_ptr<const std::string>& profileId);
    void applySettingsChange(const config::appSettings& next, bool killSwitchGiven, bool dnsProtectionGiven,
                             bool tunDnsGiven);

    const config::appConfig cfg_;
    store::FileStore& store_;
    std::mutex settingsMu_;
    config::appSettings settings_;
    std::atomic<Answer> settingsAnswer_;  // GET /api/settings; written under settingsMu_
    const std::filesystem::path settingsPath_;
    const std::filesystem::path coreDir_;
    PlatformControl* plat_;
    // Serialises settings changes end to end (validate, save, hand over) and owns platOpt_.
    std::mutex settingsChangeMu_;
    config::PrepareOptions platOpt_;
    DnsOptionsTarget* builder_;
    InterfaceStats* stats_;
    std::mutex statsMu_;
    Time connectedAt_;
    std::mutex mu_;
    std::vector<profile::Profile> profiles_;
    // GET /api/profiles, answered from here without taking mu_ (a save holds it for a while);
    // written under mu_.
    std::atomic<Answer> profilesAnswer_;
    orchestrator::Orchestrator& orch_;
    // The answers of GET /api/status for each state, and of GET /api/stats when not connected.
    std::array<Answer, 4> stateAnswers_;
    // The answers of GET /api/status while connecting and connected, naming the connection's
    // profile: made once for each connect, the first time its status is asked.
    struct ConnectionAnswers {
        std::shared_ptr<const std::string> profileId;
        Answer connecting;
        Answer connected;
    };
    std::atomic<std::shared_ptr<const ConnectionAnswers>> connectionAnswers_;
    Answer noStatsAnswer_;
    const std::chrono::milliseconds disconnectWorkLimit_;
};

}  // namespace zelk::api
