#pragma once
// CPU time per thread, read from /proc, and who the threads are: the TUN bench takes a
// snapshot before and after each measurement and shows how busy each side was, and which
// thread, if any, was busy all the time (the stage that set the pace).

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace zelk::engine::bench {

enum class Side { Engine, StandIn, FarEnd, Client, Other };
const char* side_name(Side side);

struct ThreadTime {
    std::string name;  // the thread's name (comm)
    Side side = Side::Other;
    double cpu = 0;     // seconds on a CPU, user and system
    double waited = 0;  // seconds ready to run but waiting for a CPU (a busy machine)
};

// Sorts threads into sides: the engine's runtime workers (given by id) and the processes in
// tunnel_processes (a tunnel program that stands in the engine's place, such as the bare C
// tunnel), the stand-in wintun.dll's threads (wintun-*), the far end (gw-*, far-*, svc-*, and the
// processes in far_processes, such as v2ray), and the bench's own main thread (the client side).
class ThreadCensus {
public:
    std::set<pid_t> engine;
    std::vector<pid_t> tunnel_processes;
    std::vector<pid_t> far_processes;

    // Every thread of this process, of tunnel_processes and of far_processes, by (pid, tid).
    std::map<std::pair<pid_t, pid_t>, ThreadTime> snapshot() const;
};

// What one measurement cost, from two snapshots over wall seconds.
struct Usage {
    double seconds = 0;
    std::map<Side, double> cpu;  // seconds per side
    // The busiest threads, most first: name, side, share of the wall time on a CPU (1 = always
    // busy) and share spent ready to run but waiting for one.
    struct Busy {
        std::string name;
        Side side;
        double share;
        double waiting;
    };
    std::vector<Busy> busiest;
};
Usage usage_between(const std::map<std::pair<pid_t, pid_t>, ThreadTime>& before,
                    const std::map<std::pair<pid_t, pid_t>, ThreadTime>& after, double wall_seconds);

// The thread ids of this process now.
std::set<pid_t> thread_ids();

}  // namespace zelk::engine::bench
