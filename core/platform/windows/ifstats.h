#pragma once
// How many bytes went through an interface, from the per-interface counters Windows keeps
// (GetIfEntry2: 64-bit counters, so they do not start again from 0 after 4 GiB). The interface
// is looked up by name in netsh's interface table, exactly and then by prefix; its index is
// kept for the next poll as long as the counters row still carries the same name.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/result.h"
#include "common/proc/command_runner.h"

namespace zelk::platform {

// One interface's row of the IP helper's table.
struct IfRow {
    std::string alias;
    uint64_t inOctets = 0;
    uint64_t outOctets = 0;
};

// The seam for GetIfEntry2: on Windows the IP helper, on Linux the simulated Windows host.
class InterfaceCounters {
public:
    virtual ~InterfaceCounters() = default;
    virtual Result<IfRow> row(uint32_t index) = 0;
};

struct IfTotals {
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
};

// The index of the first interface whose name begins with prefix (case-sensitive).
Result<uint32_t> interfaceIndexByPrefix(proc::CommandRunner& r, std::string_view prefix);

class InterfaceStats {
public:
    InterfaceStats(proc::CommandRunner& runner, InterfaceCounters& counters) : runner_(runner), counters_(counters) {}

    // Bytes sent and received by the interface named name, or else by the first whose name
    // begins with it. Safe to call from several threads.
    Result<IfTotals> InterfaceStatsByName(const std::string& name);

private:
    struct Found {
        uint32_t index = 0;
        std::string alias;
    };
    Result<Found> lookUp(const std::string& name);

    proc::CommandRunner& runner_;
    InterfaceCounters& counters_;
    std::mutex mu_;
    std::string cachedName_;
    Found cached_;
};

}  // namespace zelk::platform
