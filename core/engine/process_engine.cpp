#include "core/engine/process_engine.h"

#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/fs/files.h"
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
      BinaryPath(std::move(binaryPath)),
      WorkDir(std::move(workDir)),
      ConfigPath(configPath.empty() ? WorkDir / "xray.json" : std::move(configPath)) {
    // A configuration left by a core that was ended while connected still holds the user id.
    std::error_code ec;
    std::filesystem::remove(ConfigPath, ec);
}

ProcessEngine::~ProcessEngine() {
    std::lock_guard lock(mu);
    stopLocked();
}

zelk::Status ProcessEngine::Start(const std::string& config) {
    std::lock_guard lock(mu);
    if (status == orchestrator::EngineStatus::Running) return Error("engine already running");
    if (BinaryPath.empty()) return Error("xray binary path is required");
    if (auto st = fs::createDirs(WorkDir, 0700); !st) return st;
    if (auto st = fs::writeFileAtomic(ConfigPath, config, 0600); !st) return st;

    auto started = launcher_.start({BinaryPath, {"run", "-c", fs::pathText(ConfigPath)}, WorkDir, launch::Output::Discard});
    if (!started) {
        stopLocked();
        return Error::wrap("start xray", started.error());
    }
    cmd = std::move(*started);
    if (auto st = waitUntilServing(config); !st) {
        stopLocked();
        return Error::wrap("start xray", st.error());
    }
    status = orchestrator::EngineStatus::Running;
    return {};
}

zelk::Status ProcessEngine::waitUntilServing(const std::string& config) {
    const auto ep = xray::socksInbound(config);
    if (!ep) return {};
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (true) {
        if (cmd->exited()) {
            const zelk::Status how = cmd->exitError();
            return Error(BinaryPath.filename().string() + " exited: " + (how ? "exit status 0" : how.error().message()));
        }
        if (accepts(*ep)) return {};
        if (std::chrono::steady_clock::now() >= deadline) {
            return Error("socks port " + ep->host + ":" + std::to_string(ep->port) + " not accepting after " +
                         std::to_string(kReadyTimeout.count()) + "s");
        }
        std::this_thread::sleep_for(kProbeInterval);
    }
}

orchestrator::EngineStatus ProcessEngine::Status() {
    std::lock_guard lock(mu);
    return status;
}

zelk::Status ProcessEngine::Stop() {
    std::lock_guard lock(mu);
    stopLocked();
    return {};
}

void ProcessEngine::stopLocked() {
    if (cmd) {
        cmd->kill();
        (void)cmd->wait(kStopWait);
        cmd.reset();
    }
    std::error_code ec;
    std::filesystem::remove(ConfigPath, ec);
    status = orchestrator::EngineStatus::Stopped;
}

}  // namespace zelk::engine
