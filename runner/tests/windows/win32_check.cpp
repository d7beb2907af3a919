// zelk_runner_check.exe: the runner's and the app's Qt-free Windows halves, run under wine by
// wine_check.py. It prints what each of them decided, one "key=value" line each: the module
// path and the run mode it selects, the command-line arguments as the hosted app would get
// them, the single-instance mutex taken twice, and the engine probe of the program folder's
// zelk_engine.dll (LoadLibraryExW restricted to the application folder and System32).

#include <cstdio>
#include <string>

#include "app/services/engine_library.h"
#include "common/fs/files.h"
#include "runner/platform.h"
#include "runner/run_mode.h"

namespace {

using namespace zelk;
using runner::platform::InstanceLock;

const char* outcomeName(InstanceLock::Outcome o) {
    switch (o) {
    case InstanceLock::Outcome::acquired: return "acquired";
    case InstanceLock::Outcome::heldElsewhere: return "heldElsewhere";
    case InstanceLock::Outcome::unavailable: return "unavailable";
    }
    return "?";
}

std::string probe(const std::string& folder) {
    const auto library = app::engine_library::open(fs::pathFromText(folder) / "zelk_engine.dll");
    if (!library) return "failed: " + library.error().message();
    for (const char* name : {"zelk_vpn_init", "zelk_vpn_start", "zelk_vpn_stop", "zelk_vpn_is_running", "zelk_vpn_get_stats",
                             "zelk_vpn_get_logs", "zelk_free_string", "zelk_get_version", "zelk_set_log_level"}) {
        if (!app::engine_library::symbol(*library, name)) return std::string("missing ") + name;
    }
    return "loaded";
}

}  // namespace

int main(int argc, char** argv) {
    const auto modulePath = runner::platform::modulePath();
    if (!modulePath) {
        std::puts("module=none");
        return 1;
    }
    std::printf("module=%s\n", modulePath->c_str());
    std::printf("mode=%s\n", runner::runModeFor(*modulePath) == runner::RunMode::updaterWindow ? "updaterWindow" : "main");
    for (const std::string& arg : runner::platform::commandLineArgumentsUtf8(argc, argv)) {
        std::printf("arg=%s\n", arg.c_str());
    }
    auto first = InstanceLock::Outcome::unavailable;
    auto second = InstanceLock::Outcome::unavailable;
    const auto held = InstanceLock::acquire({}, first);
    const auto again = InstanceLock::acquire({}, second);
    std::printf("lock=%s,%s\n", outcomeName(first), outcomeName(second));
    std::printf("probe=%s\n", probe(std::string(runner::programFolder(*modulePath))).c_str());
    std::fflush(stdout);
    return 0;
}
