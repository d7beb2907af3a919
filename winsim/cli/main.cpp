// winsim: runs one Windows command line against a simulated host and prints what Windows would.
//
//   winsim --host laptop -- netsh interface ipv4 show interfaces
//   winsim --state host.json --log commands.log -- route ADD 1.2.3.4 MASK 255.255.255.255 10.20.0.1
//
// --state FILE  a host shared through FILE (default $ZELK_WINSIM_STATE); created from --host,
//               or from the laptop sample, when missing
// --host X      a sample name (laptop, workstation, wired) or a host JSON file; without --state
//               the host lives only for this one command
// --log FILE    append the command to FILE (default $ZELK_WINSIM_LOG)
// --faults FILE install the fault table in FILE (a JSON array) and reset its counters
// --show        print the host state; --sample NAME prints a sample host
// --where DEST[:PORT][/PROTO]
//               print where an outbound packet to DEST goes: the adapter and next hop the route
//               table picks, or what of the firewall blocks it ("8.8.8.8:53/udp", "203.0.113.9/gre",
//               "203.0.113.9/41", "[2001:db8::1]:443/tcp"); PROTO is tcp (the default), udp, icmp,
//               icmpv6, gre, esp or a protocol number
// --from-port N the local port of that packet (TCP and UDP; "--from-port 68" for DHCP's client)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/fs/files.h"
#include "winsim/host.h"
#include "winsim/ipv4.h"
#include "winsim/packet_path.h"
#include "winsim/samples.h"

extern char** environ;

namespace {

int usage(const std::string& why) {
    std::cerr << "winsim: " << why << "\n"
              << "usage: winsim [--state FILE] [--host SAMPLE|FILE] [--log FILE] [--faults FILE] [--show]"
                 " [--where DEST[:PORT][/PROTO] [--from-port N]] [-- PROGRAM [ARGS...]]\n       winsim --sample NAME\n";
    return 2;
}

std::optional<uint16_t> parsePort(const std::string& text) {
    int64_t port = 0;
    if (!zelk::parseInt64(text, port) || port < 0 || port > 65535) return std::nullopt;
    return static_cast<uint16_t>(port);
}

// DEST[:PORT][/PROTO], an IPv6 destination with a port in brackets: TCP unless a protocol is given.
std::optional<zelk::winsim::Packet> parseProbe(std::string text) {
    zelk::winsim::Packet p;
    if (const auto slash = text.rfind('/'); slash != std::string::npos) {
        auto proto = zelk::winsim::parseProtocol(text.substr(slash + 1));
        if (!proto) return std::nullopt;
        p.protocol = *proto;
        text.resize(slash);
    }
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return std::nullopt;
            port = text.substr(close + 2);
        }
        text = text.substr(1, close - 1);
    } else if (const auto colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        port = text.substr(colon + 1);
        text.resize(colon);
    }
    if (!port.empty()) {
        auto n = parsePort(port);
        if (!n) return std::nullopt;
        p.remotePort = *n;
    }
    if (!zelk::winsim::parseIPv4(text) && !zelk::winsim::parseIPv6(text)) return std::nullopt;
    p.destination = text;
    return p;
}

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zelk::winsim;
    std::string statePath = envOr(kStateEnv), logPath = envOr(kLogEnv), hostArg, faultsPath;
    bool show = false;
    std::optional<zelk::winsim::Packet> where;
    std::optional<uint16_t> fromPort;
    std::vector<std::string> command;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        auto value = [&]() -> std::optional<std::string> {
            if (k + 1 >= argc) return std::nullopt;
            return std::string(argv[++k]);
        };
        if (a == "--") {
            command.assign(argv + k + 1, argv + argc);
            break;
        }
        std::optional<std::string> v;
        if (a == "--state" && (v = value())) statePath = *v;
        else if (a == "--log" && (v = value())) logPath = *v;
        else if (a == "--host" && (v = value())) hostArg = *v;
        else if (a == "--faults" && (v = value())) faultsPath = *v;
        else if (a == "--show") show = true;
        else if (a == "--where" && (v = value())) {
            where = parseProbe(*v);
            if (!where) return usage("--where takes DEST[:PORT][/PROTO], not " + *v);
        } else if (a == "--from-port" && (v = value())) {
            fromPort = parsePort(*v);
            if (!fromPort) return usage("--from-port takes a port number, not " + *v);
        } else if (a == "--sample" && (v = value())) {
            auto s = sampleHost(*v);
            if (!s) return usage("no sample host named " + *v);
            std::cout << dumpHostState(*s) << "\n";
            return 0;
        } else {
            return usage("unknown option " + a);
        }
    }

    std::shared_ptr<Host> host;
    std::optional<HostState> initial;
    if (!hostArg.empty()) {
        auto loaded = loadHost(hostArg);
        if (!loaded) return usage(loaded.error().message());
        initial = *loaded;
    }
    if (!statePath.empty()) {
        if (!initial) initial = sampleHost("laptop");
        auto opened = Host::open({statePath, logPath}, initial);
        if (!opened) {
            std::cerr << "winsim: " << opened.error().message() << "\n";
            return 1;
        }
        host = *opened;
    } else if (initial) {
        host = Host::inMemory(*initial);
    } else {
        return usage("give --state, --host or set " + std::string(kStateEnv));
    }

    if (!faultsPath.empty()) {
        auto text = zelk::fs::readFile(faultsPath);
        if (!text) return usage(text.error().message());
        auto j = zelk::json::parse(*text);
        if (!j) return usage("fault table: " + j.error().message());
        auto faults = faultsFromJson(*j);
        if (!faults) return usage(faults.error().message());
        if (auto st = host->setFaults(std::move(*faults)); !st) return usage(st.error().message());
    }
    int code = 0;
    if (!command.empty()) {
        const std::vector<std::string> args(command.begin() + 1, command.end());
        // The command runs with this process's environment, as the program it stands for would.
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
        auto r = host->run(command[0], args, std::chrono::minutes(1), environment);
        if (!r) {
            std::cerr << "winsim: " << r.error().message() << "\n";
            return 1;
        }
        std::fwrite(r->output.data(), 1, r->output.size(), stdout);
        code = r->exitCode;
    }
    if (where) {
        auto s = host->snapshot();
        if (!s) return usage(s.error().message());
        if (fromPort) where->localPort = *fromPort;
        std::cout << describePath(packetPath(*s, *where)) << "\n";
    } else if (fromPort) {
        return usage("--from-port goes with --where");
    }
    if (show) {
        auto s = host->snapshot();
        if (!s) return usage(s.error().message());
        std::cout << dumpHostState(*s) << "\n";
    }
    return code;
}
