// tun2socks.exe for Linux: creates its TUN adapter in the simulated Windows host that
// ZELK_WINSIM_STATE names, keeps it while it runs and takes it away when it ends.
//
//   tun2socks.exe -device tun://ZelkVPN -proxy socks5://127.0.0.1:10808 -loglevel error
//
// The host's fault table chooses how the adapter appears (shape "tun2socks", "params.mode"):
// "immediate" (the default), "afterLookups" (after "params.lookups" interface lookups),
// "longerName" (under "params.name", default the name followed by " 1"), "never"; a fault with
// an exit code makes it print the fault's output and exit with that code at once. With
// "params.keepAdapter" true the adapter outlives the bridge, however it ends, as a Wintun device
// of a driver that does not tie it to its process stays behind (not with "afterLookups").
//
// Each adapter is a new Wintun device: a fresh interface GUID, and the instance id
// SWD\Wintun\<that GUID>.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "common/base/strings.h"
#include "winsim/host.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int flagError(const std::string& msg) {
    std::cerr << msg << "\nUsage of tun2socks:\n  -device string\n    \tUse this device [driver://]name\n"
              << "  -loglevel string\n    \tLog level [debug|info|warn|error|silent] (default \"info\")\n"
              << "  -proxy string\n    \tUse this proxy [protocol://]host[:port]\n";
    return 2;
}

// A name Windows has not handed out yet: the wanted one, else "<name> 2", "<name> 3", ...
std::string freeName(const zelk::winsim::HostState& h, const std::string& want) {
    if (!zelk::winsim::findAdapter(h, want)) return want;
    for (int n = 2;; ++n) {
        const std::string candidate = want + " " + std::to_string(n);
        if (!zelk::winsim::findAdapter(h, candidate)) return candidate;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk::winsim;
    std::map<std::string, std::string> flags;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        if (a.size() < 2 || a[0] != '-') return flagError("bad argument: " + a);
        a = a.substr(a[1] == '-' ? 2 : 1);
        std::string value;
        if (const auto eq = a.find('='); eq != std::string::npos) {
            value = a.substr(eq + 1);
            a.resize(eq);
        } else if (k + 1 < argc) {
            value = argv[++k];
        } else {
            return flagError("flag needs an argument: -" + a);
        }
        if (a != "device" && a != "proxy" && a != "loglevel") return flagError("flag provided but not defined: -" + a);
        flags[a] = value;
    }
    const std::string device = flags["device"], proxy = flags["proxy"];
    if (!zelk::startsWith(device, "tun://") || device.size() == 6) {
        std::cerr << "fatal: invalid device: \"" << device << "\"\n";
        return 1;
    }
    if (!zelk::startsWith(proxy, "socks5://") || proxy.find(':', 9) == std::string::npos) {
        std::cerr << "fatal: invalid proxy: \"" << proxy << "\"\n";
        return 1;
    }
    const char* statePath = std::getenv(kStateEnv);
    if (statePath == nullptr || *statePath == '\0') {
        std::cerr << "fatal: create device: " << kStateEnv << " names no simulated host\n";
        return 1;
    }
    const char* logPath = std::getenv(kLogEnv);
    auto opened = Host::open({statePath, logPath ? logPath : ""}, std::nullopt);
    if (!opened) {
        std::cerr << "fatal: create device: " << opened.error().message() << "\n";
        return 1;
    }
    std::shared_ptr<Host> host = *opened;

    std::vector<std::string> args(argv + 1, argv + argc);
    auto fault = host->takeFault("tun2socks", logLineOf("tun2socks.exe", args));
    if (!fault) {
        std::cerr << "fatal: " << fault.error().message() << "\n";
        return 1;
    }
    std::string mode = "immediate";
    int lookups = 0;
    std::string name = device.substr(6);
    bool keepAdapter = false;
    if (*fault) {
        const Fault& f = **fault;
        if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
        if (f.exitCode) {
            if (f.output) std::cout << *f.output << std::flush;
            return *f.exitCode;
        }
        mode = f.params.value("mode", mode);
        lookups = f.params.value("lookups", 0);
        if (mode == "longerName") name = f.params.value("name", name + " 1");
        keepAdapter = f.params.value("keepAdapter", false);
    }
    if (keepAdapter && mode == "afterLookups") {
        std::cerr << "fatal: winsim: keepAdapter with afterLookups is not simulated\n";
        return 1;
    }

    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    const int pid = static_cast<int>(getpid());
    const uint64_t started = processStartTime(pid).value_or(0);
    Adapter a;
    a.description = "Wintun Userspace Tunnel";
    a.status = "Up";
    a.metric = 5;
    a.mtu = 1500;
    a.dhcp = true;
    a.interfaceGuid = newGuid();
    a.pnpDeviceId = "SWD\\Wintun\\" + a.interfaceGuid;
    a.linkSpeed = "100 Gbps";
    if (mode != "never") {
        auto st = host->transact([&](HostState& h, SimState& sim) {
            a.name = freeName(h, name);
            if (mode == "afterLookups" && lookups > 0) {
                sim.pending.push_back({a, lookups, pid, started});
                return;
            }
            a.index = nextInterfaceIndex(h);
            h.adapters.push_back(a);
            if (!keepAdapter) sim.owners.push_back({a.index, pid, started});
        });
        if (!st) {
            std::cerr << "fatal: create device: " << st.error().message() << "\n";
            return 1;
        }
    }
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Ended by a signal: take the adapter away now rather than waiting for the host to notice.
    [[maybe_unused]] auto st = host->transact([&](HostState& h, SimState& sim) {
        std::erase_if(sim.pending, [&](const PendingAdapter& p) { return p.pid == pid; });
        std::erase_if(sim.owners, [&](const Owner& o) {
            if (o.pid != pid) return false;
            removeAdapter(h, o.index);
            return true;
        });
    });
    return 0;
}
