#pragma once
// Helpers shared by the simulator's tests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/fs/files.h"
#include "winsim/host.h"
#include "winsim/samples.h"

namespace zelk::winsim::testing {

inline std::shared_ptr<Host> sample(const char* name) { return Host::inMemory(*sampleHost(name)); }

// How many rules a sample holds before its own: Windows' default outbound allow rules.
inline size_t defaultRuleCount() { return windowsDefaultRules().size(); }

// A sample without Windows' default allow rules, for tests of what one rule does.
inline HostState bareSample(const char* name) {
    HostState h = *sampleHost(name);
    h.firewallRules.erase(h.firewallRules.begin(), h.firewallRules.begin() + defaultRuleCount());
    return h;
}

inline proc::CommandOutput run(Host& h, const std::string& program, const std::vector<std::string>& args) {
    auto r = h.run(program, args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : proc::CommandOutput{-1, ""};
}

// powershell -NoProfile -NonInteractive -Command <script>, as the core starts it.
inline proc::CommandOutput ps(Host& h, const std::string& script) {
    return run(h, "powershell", {"-NoProfile", "-NonInteractive", "-Command", script});
}

inline HostState state(Host& h) { return *h.snapshot(); }

inline std::string golden(const std::string& name) { return *fs::readFile(std::string(WINSIM_GOLDEN_DIR) + "/" + name); }

}  // namespace zelk::winsim::testing
