#include "core/engine/process_engine.h"

#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/fs/files.h"
#include "common/serve/port_owner.h"
#include "core/engine/xray/xray_builder.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds kProbeInterval{50};
// A program that was told to end is given this long before the wait gives up.
constexpr std::chrono::seconds kStopWait{5};

// One connection attempt to the SOCKS inbound; closed again at once.
bool accepts(const xray::SocksEndpoint& ep) {
    asio::io_context io;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(ep.host, ec);
    if (ec) return false;
    asio::ip::tcp::socket sock(io);
    sock.connect({addr, static_cast<unsigned short>(ep.port)}, ec);
    return !ec;
}

}  // namespace

ProcessEngine::ProcessEngine(launch::ProcessLauncher& launcher, std::filesystem::path binaryPath,
                             std::filesystem::path workDir, std::filesystem::path configPath)
    : launcher_(launcher),
      BinaryPath_(std::move(binaryPath)),
      WorkDir_(std::move(workDir)),
      ConfigPath_(configPath.empty() ? WorkDir_ / "xray.json" : std::move(configPath)) {
    // A configuration left by a core that was ended while connected still holds the user id.
    std::error_code ec;
    std::filesystem::remove(ConfigPath_, ec);
}

ProcessEngine::~ProcessEngine() {
    std::lock_guard lock(mu_);
    stopLocked();
}

zelk::Status ProcessEngine::Start(const std::string& config) {
    std::lock_guard lock(mu_);
    if (status_ == orchestrator::EngineStatus::Running) return Error("engine already running");
    if (BinaryPath_.empty()) return Error("xray binary path is required");
    if (auto st = fs::createDirs(WorkDir_, 0700); !st) return st;
    if (auto st = fs::writeFileAtomic(ConfigPath_, config, 0600); !st) return st;

    auto started = launcher_.start(
        {BinaryPath_, {"run", "-c", fs::pathText(ConfigPath_)}, WorkDir_, launch::Output::Discard});
    if (!started) {
        stopLocked();
        return Error::wrap("start xray", started.error());
    }
    cmd_ = std::move(*started);
    if (auto st = waitUntilServing(config); !st) {
        stopLocked();
        return Error::wrap("start xray", st.error());
    }
    status_ = orchestrator::EngineStatus::Running;
    // From now on its end is the tunnel's death: the process watcher reports it (a blocked wait
    // on the child, no polling).
    uint64_t run = 0;
    {
        std::lock_guard stoppedLock(stoppedMu_);
        run = ++runs_;
        liveRun_ = run;
    }
    cmd_->onExit([this, run, p = cmd_.get()] { ended(run, *p); });
    return {};
}

void ProcessEngine::ended(uint64_t run, const launch::Process& p) {
    std::lock_guard lock(stoppedMu_);
    // Stop clears the run first, and ends the program only after: p is alive while run is live.
    if (liveRun_ != run) return;
    liveRun_ = 0;
    const zelk::Status how = p.exitError();
    const Error why(BinaryPath_.filename().string() + " exited: " + (how ? "exit status 0" : how.error().message()));
    if (stoppedHandler_) stoppedHandler_(why);
}

void ProcessEngine::SetStoppedHandler(std::function<void(const Error&)> handler) {
    std::lock_guard lock(stoppedMu_);
    stoppedHandler_ = std::move(handler);
}

zelk::Status ProcessEngine::waitUntilServing(const std::string& config) {
    const auto ep = xray::socksInbound(config);
    if (!ep) return {};
    const std::string port = "socks port " + ep->host + ":" + std::to_string(ep->port);
    // A connection that is accepted proves only that somebody listens: another proxy client may
    // hold the port (10808 is a common default), and then the program we started fails to bind
    // and ends while the bridge would carry the machine's traffic to the stranger. The listener
    // must be the program we started, still running once it was seen there.
    std::optional<serve::PortListener> stranger;
    bool acceptedBefore = false;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (true) {
        if (cmd_->exited()) {
            // It may have ended, unable to bind, before any probe saw who holds the port: the
            // holder is the reason worth telling.
            if (!stranger) {
                const serve::PortListener who = serve::findListener(ep->host, static_cast<uint16_t>(ep->port), BinaryPath_);
                if (who.found && !who.ownersHidden && who.pid != cmd_->id()) stranger = who;
            }
            if (stranger) return Error(port + " is taken by " + serve::describe(*stranger));
            const zelk::Status how = cmd_->exitError();
            return Error(BinaryPath_.filename().string() + " exited: " + (how ? "exit status 0" : how.error().message()));
        }
        if (accepts(*ep)) {
            const serve::PortListener who = serve::findListener(ep->host, static_cast<uint16_t>(ep->port), BinaryPath_);
            // Wine names no owner for any socket: there the program's being alive a probe
            // after an accept is all there is to go by (one that cannot bind ends at once).
            const bool ours = who.found && (who.ownersHidden || who.pid == cmd_->id());
            if (ours && !cmd_->exited() && (!who.ownersHidden || acceptedBefore)) return {};
            if (!ours && who.found) stranger = who;
            acceptedBefore = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (stranger) return Error(port + " is taken by " + serve::describe(*stranger));
            return Error(port + " not accepting after " + std::to_string(kReadyTimeout.count()) + "s");
        }
        std::this_thread::sleep_for(kProbeInterval);
    }
}

orchestrator::EngineStatus ProcessEngine::Status() {
    std::lock_guard lock(mu_);
    return status_;
}

zelk::Status ProcessEngine::Stop() {
    std::lock_guard lock(mu_);
    stopLocked();
    return {};
}

void ProcessEngine::stopLocked() {
    {
        std::lock_guard stoppedLock(stoppedMu_);
        liveRun_ = 0;  // ending it now is no death of the tunnel
    }
    if (cmd_) {
        cmd_->kill();
        (void)cmd_->wait(kStopWait);
        cmd_.reset();
    }
    std::error_code ec;
    std::filesystem::remove(ConfigPath_, ec);
    status_ = orchestrator::EngineStatus::Stopped;
}

}  // namespace zelk::engine
