/*
 * Reads per-thread CPU and wait times from /proc for this process and for the listed tunnel and
 * far processes, and labels each thread with a side. snapshot walks each pid's task directory and
 * reads comm and schedstat for every thread, keyed by (pid, tid). usage_between subtracts one
 * snapshot from a later one key by key, so a thread missing from the earlier snapshot counts from
 * zero and one that has ended drops out.
 */
#include "engine/bench/thread_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace zelk::engine::bench {
namespace {

// A pid whose task directory cannot be opened, such as an ended process, gives an empty set; "."
// and ".." are skipped.
std::set<pid_t> tasks_of(pid_t pid) {
    std::set<pid_t> out;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        }
        closedir(d);
    }
    return out;
}

// rfind from position 0 can only match at the start, so this is true exactly when s begins with
// prefix.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

const char* side_name(Side side) {
    switch (side) {
    case Side::Engine: return "engine";
    case Side::StandIn: return "stand-in";
    case Side::FarEnd: return "far end";
    case Side::Client: return "client";
    case Side::Other: return "other";
    }
    return "other";
}

std::set<pid_t> thread_ids() { return tasks_of(getpid()); }

std::map<std::pair<pid_t, pid_t>, ThreadTime> ThreadCensus::snapshot() const {
    std::map<std::pair<pid_t, pid_t>, ThreadTime> out;
    std::vector<pid_t> pids = far_processes;
    pids.insert(pids.end(), tunnel_processes.begin(), tunnel_processes.end());
    pids.push_back(getpid());
    for (pid_t pid : pids) {
        for (pid_t tid : tasks_of(pid)) {
            const std::string dir = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid);
            ThreadTime t;
            std::ifstream comm(dir + "/comm");
            // A thread that ended between listing and reading has no comm and is skipped.
            if (!std::getline(comm, t.name)) continue;
            // The scheduler's run time in nanoseconds: finer than the clock ticks of stat.
            std::ifstream sched(dir + "/schedstat");
            unsigned long long run_ns = 0, wait_ns = 0;
            if (!(sched >> run_ns >> wait_ns)) continue;
            // For example, a run time of 2500000000 ns becomes 2.5 s.
            t.cpu = static_cast<double>(run_ns) * 1e-9;
            t.waited = static_cast<double>(wait_ns) * 1e-9;
            // Tested in order: tunnel processes, any other foreign pid, engine ids, then name
            // prefixes; a thread matching none stays Other.
            if (std::find(tunnel_processes.begin(), tunnel_processes.end(), pid) != tunnel_processes.end())
                t.side = Side::Engine;
            else if (pid != getpid()) t.side = Side::FarEnd;
            else if (engine.count(tid)) {
                // Workers take the name of the thread that started them.
                t.side = Side::Engine;
                // Renamed so all workers share one name in the busiest list.
                t.name = "engine-worker";
            } else if (starts_with(t.name, "wintun-")) t.side = Side::StandIn;
            else if (starts_with(t.name, "gw-") || starts_with(t.name, "far-") || starts_with(t.name, "svc-"))
                t.side = Side::FarEnd;
            else if (tid == getpid()) t.side = Side::Client;
            out[{pid, tid}] = t;
        }
    }
    return out;
}

Usage usage_between(const std::map<std::pair<pid_t, pid_t>, ThreadTime>& before,
                    const std::map<std::pair<pid_t, pid_t>, ThreadTime>& after, double wall_seconds) {
    Usage u;
    u.seconds = wall_seconds;
    for (const auto& [key, now] : after) {
        const auto it = before.find(key);
        const double used = now.cpu - (it == before.end() ? 0.0 : it->second.cpu);
        const double waited = now.waited - (it == before.end() ? 0.0 : it->second.waited);
        // Threads with no new CPU time are left out of both the per-side sums and the busiest
        // list.
        if (used <= 0) continue;
        u.cpu[now.side] += used;
        // For example, 1.8 s on a CPU over 2 s of wall time gives a share of 0.9.
        u.busiest.push_back({now.name, now.side, used / wall_seconds, waited / wall_seconds});
    }
    std::sort(u.busiest.begin(), u.busiest.end(), [](const auto& a, const auto& b) { return a.share > b.share; });
    return u;
}

}  // namespace zelk::engine::bench
