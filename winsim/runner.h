#pragma once
// The simulated host behind the CommandRunner seam: what the core and the app use on this
// machine in place of starting the real Windows tools.

#include <memory>

#include "common/proc/command_runner.h"
#include "winsim/host.h"

namespace zelk::winsim {

class SimulatedCommandRunner final : public proc::CommandRunner {
public:
    explicit SimulatedCommandRunner(std::shared_ptr<Host> host) : host_(std::move(host)) {}

    // The command gets the environment a real start of the tool would give it.
    Result<proc::CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout) override {
        return host_->run(program, args, timeout, launch::childEnvironment(proc::kToolEnvironment));
    }

    Host& host() { return *host_; }

private:
    std::shared_ptr<Host> host_;
};

}  // namespace zelk::winsim
