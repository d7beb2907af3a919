#pragma once
// What the API bench measures the core against, and how it reads a server's cost: Debian's
// nginx serving files on loopback, and the CPU time and context switches of a process tree from
// /proc.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::bench {

// CPU time (from each thread's schedstat, in nanoseconds) and context switches (voluntary and
// not) of every thread of the given processes.
struct Usage {
    uint64_t cpuNs = 0;
    uint64_t switches = 0;
};
Usage usageOf(const std::vector<pid_t>& pids);
// The process and its children.
std::vector<pid_t> withChildren(pid_t pid);

// nginx with worker_processes workers on 127.0.0.1, serving each file at "/<name>" as
// application/json from a folder of its own; access log off, keep-alive without a request limit,
// open file cache on.
class NginxPeer {
public:
    // The program, when installed.
    static std::optional<std::filesystem::path> program();

    NginxPeer(const std::filesystem::path& program, const std::map<std::string, std::string>& files, int workers);
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // Another file, served from now on (a name not served before, so no cache holds it).
    void addFile(const std::string& name, const std::string& bytes);

    uint16_t port() const { return port_; }
    std::vector<pid_t> processes() const { return withChildren(pid_); }
    std::string version() const { return version_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string version_;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

}  // namespace zelk::bench
