#pragma once
// One update run: options in, the steps in their fixed order, the clean-ups on every way out,
// and the exit code.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "download.h"
#include "install.h"
#include "options.h"
#include "platform.h"
#include "processes.h"
#include "progress_ui.h"

namespace zelk::updater {

// What a run reaches outside itself; main wires the real ones, tests their own.
struct RunContext {
    UpdateSource source;
    ProcessControl& processes;
    Elevation& elevation;
    Timer& timer;
    // The window, or null for none; called only with --ui.
    std::function<std::shared_ptr<updaterUI>()> startUI = [] { return startUpdaterUI(); };
    // The program's own arguments, passed on to the elevated copy.
    std::vector<std::string> args;
    CopyRetry copyRetry;
};

// Runs the update and gives the exit code: 0 after a complete update or the hand-over to the
// elevated copy, 1 after a failure (reported on standard error, in the log and as an event).
int runUpdate(const Options& options, RunContext& ctx);

}  // namespace zelk::updater
