#pragma once
// Network namespaces for the tunnel tests, bound to this process and never named: the test
// process moves into a fresh namespace of its own at start (the engine's side), and a second
// one holds the far end. A veth pair joins them; IPv6 is off in both; nothing routes anywhere
// else, so no packet can leave the machine. Everything goes away with the process.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelk::engine::testing {

// Addresses of the fixture.
inline constexpr const char* kEngineVeth = "192.168.231.1";  // the engine's side of the veth pair
inline constexpr const char* kFarVeth = "192.168.231.2";     // where the servers listen
inline constexpr const char* kTunAddress = "10.0.0.2";       // the engine's TUN adapter
inline constexpr const char* kTestHost = "10.99.0.1";        // the far end's services, through the tunnel
inline constexpr const char* kTestSubnet = "10.99.0.0/24";

// Exit code ctest reads as "skipped".
inline constexpr int kSkipCode = 77;
// When set (CI sets it), a machine without TUN devices or namespaces fails instead of skipping.
inline constexpr const char* kRequireEnv = "ZELK_REQUIRE_NETNS";

// Moves the calling process into a new network namespace with loopback up and IPv6 off. Call
// first thing in main, before any thread exists. Why it cannot when it fails.
std::optional<std::string> enter_private_namespace();

// Runs a command to its end; its exit status. Its output goes to this process's stderr.
int run(const std::vector<std::string>& argv);

// The far end's namespace, joined to this one by a veth pair.
class FarNamespace {
public:
    FarNamespace();
    ~FarNamespace();
    FarNamespace(const FarNamespace&) = delete;
    FarNamespace& operator=(const FarNamespace&) = delete;

    // The words that run a program inside it: nsenter --net=<this namespace> --.
    std::vector<std::string> enter() const;
    // Runs fn on a thread inside it: sockets and TUN devices made there belong to it.
    void inside(const std::function<void()>& fn) const;
    // Runs a command inside it; its exit status.
    int run(const std::vector<std::string>& argv) const;

private:
    int fd_ = -1;
};

}  // namespace zelk::engine::testing
