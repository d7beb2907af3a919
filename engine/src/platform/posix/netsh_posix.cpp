// netsh on Linux: the simulated Windows host, opened for each command so that every
// process of a test (the engine, the stand-in wintun.dll, the test itself) acts on one host.

#include <cstdlib>

#include "engine/src/platform/netsh.h"
#include "winsim/host.h"

namespace zelk::engine::platform {
namespace {

class SimulatedNetsh final : public proc::CommandRunner {
public:
    Result<proc::CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) override {
        const char* state = std::getenv(winsim::kStateEnv);
        if (state == nullptr || *state == '\0') {
            return Error("The system cannot find the file specified. (no simulated Windows host: " +
                             std::string(winsim::kStateEnv) + " is not set)",
                         proc::kStartFailed);
        }
        const char* log = std::getenv(winsim::kLogEnv);
        auto host = winsim::Host::open({state, log ? log : ""}, std::nullopt);
        if (!host) return Error(host.error().message(), proc::kStartFailed);
        return (*host)->run(program, args, timeout);
    }
};

}  // namespace

proc::CommandRunner& netsh_runner() {
    static SimulatedNetsh runner;
    return runner;
}

}  // namespace zelk::engine::platform
