#pragma once
// ProcessEngine: writes the proxy configuration to xray.json and runs xray.exe with it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "common/launch/process_launcher.h"
#include "core/orchestrator/parts.h"

namespace zelk::engine {

// How long a started proxy program has to accept on its SOCKS port.
inline constexpr std::chrono::seconds kReadyTimeout{2};

class ProcessEngine final : public orchestrator::Engine {
public:
    // configPath empty: workDir/xray.json. A configuration file left there is deleted.
    ProcessEngine(launch::ProcessLauncher& launcher, std::filesystem::path binaryPath, std::filesystem::path workDir,
                  std::filesystem::path configPath);
    ~ProcessEngine() override;

    // Writes the configuration (mode 0600), starts the program in workDir with "run", "-c"
    // and the configuration's path, and succeeds once its SOCKS inbound accepts and the
    // listener is that program. A program that ends or does not accept in time is stopped:
    // "start xray: ..."; a port another program holds is named with its holder.
    zelk::Status Start(const std::string& config) override;
    orchestrator::EngineStatus Status() override;
    // Ends the program (bounded wait) and deletes the configuration, which holds the user id.
    zelk::Status Stop() override;
    void SetStoppedHandler(std::function<void(const Error&)> handler) override;

    const std::filesystem::path& configPath() const { return ConfigPath_; }

private:
    zelk::Status waitUntilServing(const std::string& config);
    void stopLocked();
    // The program of run number run ended; reported unless Stop came first.
    void ended(uint64_t run, const launch::Process& p);

    launch::ProcessLauncher& launcher_;
    const std::filesystem::path BinaryPath_;
    const std::filesystem::path WorkDir_;
    const std::filesystem::path ConfigPath_;
    std::mutex mu_;
    orchestrator::EngineStatus status_ = orchestrator::EngineStatus::Stopped;
    std::unique_ptr<launch::Process> cmd_;

    // The run whose end is to be reported (0: none), and to whom. Taken by the program's exit
    // watcher; stopLocked clears the run under it before it ends the program.
    std::mutex stoppedMu_;
    uint64_t liveRun_ = 0;
    uint64_t runs_ = 0;
    std::function<void(const Error&)> stoppedHandler_;
};

}  // namespace zelk::engine
