// zelkvpn-core: the core service. It takes no options: it reads app.json from the user's data
// folder, keeps settings.json, profiles.dat, xray.json and its logs in the user's folder of the
// machine folder (moving the settings and profiles of earlier versions there once), loads the
// profile store with the preset servers merged in, and serves the local HTTP API and page until it
// is told to end (a signal, a console event, or the end of the program that started it); then it
// leaves the network as the user's kill switch says and ends.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/base/duration.h"
#include "common/api/core_exit.h"
#include "common/base/free_memory.h"
#include "common/fs/files.h"
#include "common/guard/redirection_trust.h"
#include "common/guard/steering_variables.h"
#include "common/launch/process_launcher.h"
#include "common/log/log.h"
#include "common/protect/data_protector.h"
#include "common/serve/port_owner.h"
#include "core/api/api_server.h"
#include "core/api/http_server.h"
#include "core/api/router.h"
#include "core/cmd/zelkvpn/page_files.h"
#include "core/cmd/zelkvpn/start_files.h"
#include "core/config/app_config.h"
#include "core/config/settings.h"
#include "core/engine/process_engine.h"
#include "core/engine/xray/xray_builder.h"
#include "core/lifetime/end_requests.h"
#include "core/logs/core_log_file.h"
#include "core/orchestrator/orchestrator.h"
#include "core/platform/host.h"
#include "core/platform/windows/ifstats.h"
#include "core/platform/windows/tun_platform.h"
#include "core/seed/servers.h"
#include "core/store/file_store.h"

namespace {

using namespace zelk;

constexpr size_t kIoThreads = 2;
constexpr size_t kHandlerThreads = 4;
// How long a core that was told to end gives itself to leave the network as the user chose
// (a disconnect's steps take a few seconds of PowerShell); then it ends all the same, and the
// journal lets the next start finish what was left.
constexpr std::chrono::seconds kEndLimit{30};

// The API reads the TUN adapter's counters through the platform's interface statistics.
class PlatformStats final : public api::InterfaceStats {
public:
    explicit PlatformStats(platform::InterfaceStats& stats) : stats_(stats) {}
    Result<api::InterfaceCounters> InterfaceStatsByName(const std::string& name) override {
        auto t = stats_.InterfaceStatsByName(name);
        if (!t) return t.error();
        return api::InterfaceCounters{t->bytesSent, t->bytesReceived};
    }

private:
    platform::InterfaceStats& stats_;
};

// The settings and disconnect routes drive the TUN platform's switches.
class PlatformSwitches final : public api::PlatformControl {
public:
    PlatformSwitches(platform::TunPlatform& plat, const platform::ChangeJournal& journal) : plat_(plat), journal_(journal) {}
    Status SetKillSwitchEnabled(bool enabled) override { return plat_.SetKillSwitchEnabled(enabled); }
    Status SetDNSProtectionEnabled(bool enabled) override { return plat_.SetDNSProtectionEnabled(enabled); }
    void SetDefaults(const config::PrepareOptions& options) override { plat_.SetDefaults(options); }
    bool WaitForCleanupWork(std::chrono::milliseconds limit) override { return plat_.WaitForCleanupWork(limit); }
    // The journal records the hold as it is taken and let go, and reads without the platform's lock.
    bool KillSwitchHolds() const override { return journal_.current().held; }
    bool ReleaseHold() override { return plat_.ReleaseHold(); }

private:
    platform::TunPlatform& plat_;
    const platform::ChangeJournal& journal_;
};

// A settings change replaces the builder's DNS fields as one unit.
class BuilderDns final : public api::DnsOptionsTarget {
public:
    explicit BuilderDns(engine::xray::XrayBuilder& builder) : builder_(builder) {}
    void SetDnsOptions(const config::ProxyDnsOptions& options) override { builder_.SetDnsOptions(options); }

private:
    engine::xray::XrayBuilder& builder_;
};

// The builder's fixed fields: the SOCKS inbound from the configuration, the proxy program's
// logs in the core's own folder, and the fake-DNS pool.
engine::xray::XrayOptions xrayOptions(const config::appConfig& cfg, const std::filesystem::path& coreDir) {
    engine::xray::XrayOptions o;
    o.LocalSocksListen = cfg.LocalSocksListen;
    o.LocalSocksPort = cfg.LocalSocksPort;
    o.LogAccessPath = fs::pathText(coreDir / "logs" / "xray-access.log");
    o.LogErrorPath = fs::pathText(coreDir / "logs" / "xray-error.log");
    o.LogLevel = "warning";
    o.EnableFakeDNS = true;
    o.FakeDNSPool = "198.18.0.0/15";
    o.FakeDNSPoolSize = 65535;
    return o;
}

int fail(const std::string& message) {
    log::line(message);
    return 2;
}

// Another program holds the address (a second core, or one the app must never take for the
// core): the log says which, where the system tells it, and the exit code tells the runner.
int cannotListen(const config::ListenAddress& address, const std::string& why) {
    const serve::PortListener holder = serve::findListener(address.ip, address.port,
                                                           config::defaultExeDir() / "zelkvpn-core.exe");
    log::line("api: " + why + (holder.found ? "; it is held by " + serve::describe(holder) : std::string()));
    return api::kExitAddressUnavailable;
}

bool settingsFileMissing(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return st.type() == std::filesystem::file_type::not_found;
}

// The presets seeded into an empty store or merged into a full one; saved when that changed
// anything. A failed save is not fatal: the list in memory is served and saved at the next
// change.
std::vector<profile::Profile> bringInPresets(store::FileStore& store, std::vector<profile::Profile> stored) {
    if (stored.empty()) {
        auto seeded = seed::seedProfiles();
        if (auto st = store.SaveAll(seeded); !st)
            log::line("store: saving the preset servers failed: " + st.error().message());
        return seeded;
    }
    auto sync = seed::syncPresetProfiles(stored);
    if (sync.changed) {
        if (auto st = store.SaveAll(sync.merged); !st)
            log::line("store: saving the merged profiles failed: " + st.error().message());
    }
    return std::move(sync.merged);
}

// The core was told to end: a connection that is up is taken down as the kill switch says (the
// disconnect's steps with it off, the hold, recorded, with it on), within kEndLimit; then the
// process ends. Nothing is left to run by then (the proxy program and the bridge are stopped,
// the journal is on disk), and ending here keeps requests still on the server's threads from
// meeting objects that main's return would be tearing down.
[[noreturn]] void endInOrder(const std::string& reason, orchestrator::Orchestrator& orch, platform::TunPlatform& plat,
                             const platform::ChangeJournal& journal, const cmd::CoreFiles& files) {
    const auto start = std::chrono::steady_clock::now();
    log::line("core: ending (" + reason + "); the network is left as the kill switch says");
    std::thread([] {
        std::this_thread::sleep_for(kEndLimit);
        log::line("core: the network was not in order after " + formatDuration(kEndLimit) +
                  "; ending all the same, the next start repairs it from the journal");
        std::_Exit(1);
    }).detach();
    if (auto st = orch.Disconnect(orchestrator::DisconnectReason::CoreEnding); !st) {
        log::line("core: " + st.error().message());
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    (void)plat.WaitForCleanupWork(kEndLimit - spent);
    const platform::NetworkRecord left = journal.current();
    if (left.held) {
        log::line("core: the kill switch holds the network until it is turned off: " + platform::describe(left));
    } else if (!left.empty()) {
        log::line("core: left for the next start to put back: " + platform::describe(left));
    } else {
        log::line("core: the network is as it was before the connection");
    }
    cmd::removeRunFolder(files);
    log::line("core: ended in " + formatDuration(std::chrono::steady_clock::now() - start));
    lifetime::endDone();
    std::_Exit(0);
}

// Every log line also goes to logs\zelkvpn-core.log in the core's own folder, from the first one
// on (those written before the folder is known wait for it). Never destroyed: threads of the
// server may still log while the process ends.
logs::CoreLogFile& coreLog() {
    static auto* file = new logs::CoreLogFile();
    return *file;
}

int run() {
    // The core's lines: the local clock, on standard error and in its log file.
    log::route(
        {.clock = log::Clock::local, .standardError = true, .file = [](std::string_view text) { coreLog().write(text); }});
    guard::enableRedirectionTrust();
    guard::dropSteeringVariables();
    auto protector = makeUserDataProtector();
    if (!protector) return fail(protector.error().message());

    const config::appConfig cfg = config::loadConfig();

    // The address is bound before anything is written, so a second core ends here and leaves the
    // first one's files alone.
    api::Router router;
    api::HttpServer server(router);
    const auto listen = config::parseLoopbackListen(cfg.HTTPListen);
    if (!listen) return fail("api: HTTPListen \"" + cfg.HTTPListen + "\" is not a loopback address and port");
    if (auto st = server.listen(*listen); !st) return cannotListen(*listen, st.error().message());

    // The user's data folder (app.json, and what earlier versions kept there) is only read; the
    // core's own files live where no user-level process can change them.
    const std::filesystem::path dataDir = fs::pathFromText(cfg.DataDir);
    auto files = cmd::openCoreFiles();
    if (!files) return fail(files.error().message());
    const std::filesystem::path coreDir = files->dir;
    // However run() returns; an end that is asked for removes it in endInOrder.
    const struct RunFolderRemoval {
        const cmd::CoreFiles& files;
        ~RunFolderRemoval() { cmd::removeRunFolder(files); }
    } runFolderRemoval{*files};
    coreLog().open(coreDir, "logs");
    cmd::removeLeftoverTemps(coreDir, "", {"settings.json", "profiles.dat", "xray.json"});
    if (files->unprotected.empty()) cmd::moveUserFiles(dataDir, coreDir);

    // The Windows network tools and counters: the real ones on Windows, the simulated Windows host
    // on Linux.
    auto machine = platform::openHostServices(dataDir);
    if (!machine) return fail(machine.error().message());
    platform::InterfaceStats ifStats(*machine->commands, *machine->counters);
    PlatformStats apiStats(ifStats);

    const std::filesystem::path settingsPath = coreDir / "settings.json";
    const config::appSettings settings = config::loadSettings(settingsPath);
    if (settingsFileMissing(settingsPath)) {
        if (auto st = config::saveSettings(settingsPath, settings); !st) log::line("settings: " + st.error().message());
    }

    store::FileStore store(coreDir / "profiles.dat", **protector);
    auto loaded = store.LoadAll();
    if (!loaded) return fail(loaded.error().message());
    std::vector<profile::Profile> profiles = bringInPresets(store, std::move(*loaded));

    // The connection: the builder of xray.json, the engine that runs xray.exe, the TUN platform
    // that runs tun2socks.exe and routes into it, and the orchestrator over the three. Programs
    // started through the launcher end with this process.
    const auto launcher = launch::makeSystemLauncher();
    const std::vector<std::string> baseDns = config::baseTunDNS(settings, cfg.TunDNS);
    engine::xray::XrayBuilder builder(xrayOptions(cfg, coreDir), config::proxyDnsOptions(settings, baseDns));
    // xray.json is written where no user-level process can swap it before the proxy program reads it.
    engine::ProcessEngine eng(*launcher, fs::pathFromText(cfg.XrayPath), coreDir, coreDir / "xray.json");
    std::string noJournalFolder;
    platform::ChangeJournal journal(cmd::openJournal(dataDir, noJournalFolder));
    if (!noJournalFolder.empty()) journal.setNoFolder(noJournalFolder);
    platform::TunPlatform plat(*machine->commands, *launcher, platform::systemClock(),
                               platform::makeWindowsProtection(*machine->commands, platform::systemClock(), &journal),
                               &journal);
    // A core that ended while connected left its network changes behind: they are undone before
    // anything is served (a hold of the kill switch stays, and the switch below may release it).
    plat.RepairFromJournal();
    const config::PrepareOptions platOpt = config::platformOptions(cfg, settings);
    plat.SetDefaults(platOpt);
    (void)plat.SetKillSwitchEnabled(settings.KillSwitchEnabled);
    (void)plat.SetDNSProtectionEnabled(settings.DNSProtectionEnabled);
    const auto orch = orchestrator::New(builder, eng, &plat, platOpt);
    PlatformSwitches switches(plat, journal);
    BuilderDns builderDns(builder);

    api::apiServer::Deps deps;
    deps.cfg = cfg;
    deps.store = &store;
    deps.settings = settings;
    deps.settingsPath = settingsPath;
    deps.coreDir = coreDir;
    deps.platOpt = platOpt;
    deps.profiles = std::move(profiles);
    deps.orch = orch.get();
    deps.plat = &switches;
    deps.builder = &builderDns;
    deps.stats = &apiStats;
    api::apiServer apiObject(std::move(deps));
    apiObject.registerRoutes(router);
    // The page files are in the program: answered at once.
    router.setFallback(cmd::servePageFiles, api::Runs::Quick);

    // A large request body, and what reading it took, goes back to the system once handled.
    returnLargeBlocksWhenFreed();
    server.start(kIoThreads, kHandlerThreads);
    lifetime::watchEndRequests([&](const std::string& reason) { endInOrder(reason, *orch, plat, journal, *files); },
                               kEndLimit);
    const std::string host = listen->ip.find(':') == std::string::npos ? listen->ip : "[" + listen->ip + "]";
    log::line("api: listening on http://" + host + ":" + std::to_string(server.port()) + "/");
    server.wait();
    return 0;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        return fail(std::string("fatal: ") + e.what());
    } catch (...) {
        return fail("fatal: unknown exception");
    }
}
