#pragma once
// The simulator's own bookkeeping, kept in the host's state file with the host (member
// "simulator") so that every process sharing the host sees it and one write saves both: the
// fault table with its counters, adapters a stand-in bridge will register later, and which
// process owns which adapter.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"
#include "winsim/model.h"

namespace zelk::winsim {

// One entry of the fault table. It applies to commands of its shape (compared without regard
// to case) whose log line holds match; nth picks the n-th such command (1-based), 0 every one.
struct Fault {
    std::string shape;
    std::string match;
    int nth = 0;
    std::optional<int> exitCode;        // fail with this code; the command changes nothing
    std::optional<std::string> output;  // printed instead of the real output
    int delayMs = 0;                    // waited before the command runs
    json::Json params;                  // shape-specific settings (the bridge's modes)
};

// An adapter a stand-in bridge registers once the host has answered this many interface
// lookups (netsh interface ipv4 show interfaces).
struct PendingAdapter {
    Adapter adapter;
    int lookupsLeft = 0;
    int pid = 0;
    uint64_t startTime = 0;
};

// A process whose adapter vanishes (with its routes) when the process ends.
struct Owner {
    uint32_t index = 0;
    int pid = 0;
    uint64_t startTime = 0;
};

struct SimState {
    std::vector<Fault> faults;
    std::vector<int> seen;  // per fault: matching commands so far
    std::vector<PendingAdapter> pending;
    std::vector<Owner> owners;
    // Every change of the host is kept in its trace (Host::setTracing).
    bool tracing = false;
};

json::Json toJson(const SimState& s);
Result<SimState> simStateFromJson(const json::Json& j);
Result<std::vector<Fault>> faultsFromJson(const json::Json& j);
json::Json faultToJson(const Fault& f);

// Counts the command against every matching fault and returns the first that fires.
std::optional<Fault> takeFault(SimState& sim, std::string_view shape, std::string_view logLine);

// Drops adapters and pending registrations of processes that have ended.
void reapEndedOwners(HostState& host, SimState& sim);
// Counts one interface lookup; registers pending adapters whose wait is over.
void countInterfaceLookup(HostState& host, SimState& sim);

// The start time of a live process (to tell it from a later one with the same id), or nothing
// when it has ended.
std::optional<uint64_t> processStartTime(int pid);

}  // namespace zelk::winsim
