#pragma once
// The simulated Windows host: a model of the machine's networking that answers the command
// lines of netsh, route, ipconfig, pnputil and PowerShell as Windows would. A shared host keeps
// its state in a JSON file guarded by a lock file, so the core, the stand-in programs and the
// app all act on one machine; every command is appended to a log, and a fault table can make
// chosen commands fail, wait or print odd output. The simulator's own bookkeeping (faults,
// adapter owners) is written with the host in the same file, in one atomic write.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"
#include "winsim/model.h"
#include "winsim/sim_state.h"

namespace zelk::winsim {

// Environment variables through which processes started on a shared host find it.
inline constexpr const char* kStateEnv = "ZELK_WINSIM_STATE";
inline constexpr const char* kLogEnv = "ZELK_WINSIM_LOG";

struct HostFiles {
    std::filesystem::path state;
    std::filesystem::path log;  // empty: no log file
};

class Host {
public:
    // A host shared through files. A missing state file is created from initial, or fails when
    // none is given.
    static Result<std::shared_ptr<Host>> open(const HostFiles& files, const std::optional<HostState>& initial);
    // A host that lives in this process only.
    static std::shared_ptr<Host> inMemory(HostState initial);

    // Runs one command (program and arguments as the caller passes them to CreateProcess's
    // argument list). A fault delay longer than timeout ends the run as an overrun. environment:
    // the "NAME=value" entries the command was started with; a PowerShell reads its
    // PSModulePath there (ps/modules.h).
    Result<proc::CommandOutput> run(std::string_view program, const std::vector<std::string>& args,
                                    std::chrono::milliseconds timeout = std::chrono::minutes(1),
                                    const std::vector<std::string>& environment = {});

    // Reads or changes the host under its lock.
    Status transact(const std::function<void(HostState&, SimState&)>& fn);
    Result<HostState> snapshot();
    // Replaces the fault table and starts its counters from zero.
    Status setFaults(std::vector<Fault> faults);
    // Counts one occurrence of shape and returns the fault that fires for it, if any (the
    // stand-in programs ask this for their own shapes).
    Result<std::optional<Fault>> takeFault(std::string_view shape, std::string_view logLine);

    // The command lines run so far, one per command.
    std::vector<std::string> logLines();
    // Turned on, every later change of the host, by any process that shares it, is kept in a trace
    // (beside the state file, "<state>.trace"), starting with the host as it is now; turned off,
    // the trace is dropped. Tests read every state a connection passed through.
    Status setTracing(bool on);
    // The states the trace holds, oldest first: the host when tracing was turned on and after each
    // change since. Empty while tracing is off.
    Result<std::vector<HostState>> tracedStates();
    const HostFiles& files() const { return files_; }

private:
    Host() = default;
    // The simulator's bookkeeping rides in the state file under this member.
    static constexpr std::string_view kSimMember = "simulator";
    static std::string stateText(const HostState& host, const SimState& sim);
    // text: the file as read, so an unchanged state is not written again.
    Status load(HostState& host, SimState& sim, std::string& text);
    Status save(const HostState& host, const SimState& sim, const std::string& text);
    void appendLog(const std::string& line);
    // Keeps the host in the trace. Called inside a transaction.
    void appendTrace(const HostState& host);
    std::filesystem::path tracePath() const { return files_.state.string() + ".trace"; }

    HostFiles files_;
    bool shared_ = false;
    std::mutex mu_;  // serialises this process's own transactions
    HostState memHost_;
    SimState memSim_;
    std::vector<std::string> memLog_;
    std::vector<std::string> memTrace_;
};

// The shape a command is matched against in the fault table ("route add", "netsh interface set
// interface", "powershell Get-NetFirewallRule"), computed as run() does.
std::string commandShape(std::string_view program, const std::vector<std::string>& args);

// The line a command is logged as: the program as given and the arguments as the Windows
// command line carries them; line breaks inside an argument are written as \r and \n.
std::string logLineOf(std::string_view program, const std::vector<std::string>& args);

}  // namespace zelk::winsim
