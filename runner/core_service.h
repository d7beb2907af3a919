#pragma once
// The core the runner starts at launch and ends at exit. It is started once, hidden, without
// arguments, from the runner's own folder, in a process group of its own; it ends with the runner
// however the runner ends (ProcessLauncher asks it to, and it first leaves the network as the
// kill switch says), and at a normal end the runner first asks it to disconnect a tunnel that
// is up, so the network settings it changed are put back before it is ended.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>
#include <QUrl>

#include "app/services/core_listener.h"
#include "common/base/result.h"
#include "common/launch/process_launcher.h"

namespace zelk::runner {

inline constexpr const char* kMissingCoreText = "Missing zelkvpn-core.exe";
inline constexpr const char* kCoreStartFailedText = "Failed to start zelkvpn-core.exe";

struct CoreStopLimits {
    std::chrono::milliseconds status{std::chrono::seconds(2)};
    // The core answers a disconnect once the adapters' IPv6 is back, which it gives up to 30 s.
    std::chrono::milliseconds disconnect{std::chrono::seconds(35)};
};

// Starts <folder>/zelkvpn-core.exe. The error's message is the text for the user's message
// box ("Missing zelkvpn-core.exe" when there is no such file or folder, "Failed to start
// zelkvpn-core.exe" when it cannot be started).
Result<std::unique_ptr<launch::Process>> startCoreService(const std::filesystem::path& folder,
                                                          launch::ProcessLauncher& launcher);

// Asks the core at coreUrl for its state and, when it is "connected" or "connecting", to
// disconnect; each request bounded by its limit, and sent only when the listener there is the
// core `core` names. True when a disconnect was sent and answered with success. Never throws.
QCoro::Task<bool> disconnectCoreIfConnected(QUrl coreUrl, CoreStopLimits limits, app::CoreListenerCheck core);

}  // namespace zelk::runner
