#pragma once
// ProcessEngine: writes the proxy configuration to xray.json and runs xray.exe with it.

#include <chrono>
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
    // and the configuration's path, and succeeds once its SOCKS inbound accepts. A program that
    // ends or does not accept in time is stopped: "start xray: ...".
    zelk::Status Start(const std::string& config) override;
    orchestrator::EngineStatus Status() override;
    // Ends the program (bounded wait) and deletes the configuration, which holds the user id.
    zelk::Status Stop() override;

    const std::filesystem::path& configPath() const { return ConfigPath_; }

private:
    zelk::Status waitUntilServing(const std::string& config);
    void stopLocked();

    launch::ProcessLauncher& launcher_;
    const std::filesystem::path BinaryPath_;
    const std::filesystem::path WorkDir_;
    const std::filesystem::path ConfigPath_;
    std::mutex mu_;
    orchestrator::EngineStatus status_ = orchestrator::EngineStatus::Stopped;
    std::unique_ptr<launch::Process> cmd_;
};

}  // namespace zelk::engine
