// What a connect costs now that the kill switch's block stands from the connect on and the answer
// waits for the connection's leak protection (the DNS servers, the DNS rules, IPv6 off and its
// rule), side by side with where the answer came before (the routes in place, no block), in the
// same connects: the built zelkvpn-core.exe on the simulated host, kill switch on (the default),
// connected and disconnected again and again. The core logs each moment of a connect as the time
// since it began ("tun: bypass routes in", "tun: kill switch block in", "tun: prepare done in",
// "tun: prepare answered after the protection in"); the bench also times the HTTP answer.
//
// The simulated host answers at once; on Windows each PowerShell command starts a powershell.exe
// and each netsh or route command its tool. A run can give every command such a cost (the host's
// fault table delays it), so the figures show what the answer waits for on a machine where the
// tools take time.
//
// Usage: zelk_core_connect_bench [connects 10] [ms per PowerShell command 0] [ms per netsh or route
//                                command 0]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"

namespace {

using namespace zelk;
using SteadyClock = std::chrono::steady_clock;

// The command shapes a connect and a disconnect send, by tool.
const char* const kPowerShellShapes[] = {
    "Get-NetAdapter",
    "Set-NetIPInterface",
    "Get-DnsClientServerAddress",
    "Set-DnsClientServerAddress",
    "Get-ChildItem",
    "Get-NetFirewallRule",
    "New-NetFirewallRule",
    "Get-NetAdapterBinding",
    "Enable-NetAdapterBinding",
    "Disable-NetAdapterBinding",
    "Get-NetFirewallProfile",
    "Set-NetFirewallProfile",
};
const char* const kToolShapes[] = {
    "netsh interface ipv4 set address",
    "netsh interface ipv4 show interfaces",
    "netsh interface ipv4 set dns",
    "netsh interface ipv4 add dns",
    "netsh interface set interface",
    "route add",
    "route delete",
    "route print",
};

// A duration as the core's log writes it ("1.5s", "12.345ms", "950µs", "1m2.5s"), in ms.
std::optional<double> durationMs(const std::string& text) {
    double total = 0;
    size_t k = 0;
    while (k < text.size()) {
        size_t used = 0;
        double v = 0;
        try {
            v = std::stod(text.substr(k), &used);
        } catch (...) {
            return std::nullopt;
        }
        k += used;
        const std::pair<const char*, double> units[] = {{"ms", 1},  {"µs", 1e-3}, {"ns", 1e-6},
                                                        {"s", 1e3}, {"m", 6e4},   {"h", 3.6e6}};
        bool found = false;
        for (const auto& [unit, scale] : units) {
            if (text.compare(k, std::string(unit).size(), unit) == 0) {
                total += v * scale;
                k += std::string(unit).size();
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return total;
}

// The durations of every log line that begins with prefix, in order.
std::vector<double> logged(const std::string& log, const std::string& prefix) {
    std::vector<double> out;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        const size_t from = at + prefix.size(), end = log.find('\n', from);
        if (auto ms = durationMs(log.substr(from, end - from))) out.push_back(*ms);
    }
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int fail(const std::string& why, const testing::CoreProcess& core) {
    std::fprintf(stderr, "connect bench: %s\n%s\n", why.c_str(), core.stderrText().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int connects = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int powershellMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
    const int toolMs = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;

    testing::CoreHome home;
    // A port of its own for the proxy program: the smoke run shares the machine with other cores.
    home.writeAppJson(json::Json{{"LocalSocksPort", testing::freePort()}});
    testing::CoreProcess core(home);
    const auto port = core.waitListening();
    if (!port) return fail("the core did not start", core);
    auto host = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                   std::nullopt);
    if (!host) return fail(host.error().message(), core);
    std::vector<winsim::Fault> delays;
    auto delay = [&](const std::string& shape, int ms) {
        if (ms == 0) return;
        winsim::Fault f;
        f.shape = shape;
        f.delayMs = ms;
        delays.push_back(f);
    };
    for (const char* s : kPowerShellShapes) delay(std::string("powershell ") + s, powershellMs);
    for (const char* s : kToolShapes) delay(s, toolMs);
    if (auto st = (*host)->setFaults(delays); !st) return fail(st.error().message(), core);

    const testing::HttpReply imported = testing::httpPost(*port, "/api/import",
                                                          json::dumpCompact(json::Json{{"url", testing::kConnectableLink}}));
    if (imported.status != 200) return fail("import: " + imported.body, core);
    const std::string connectBody = json::dumpCompact(json::Json{{"id", (*json::parse(imported.body))["id"]}});

    std::vector<double> http;
    for (int k = 0; k < connects; ++k) {
        const auto start = SteadyClock::now();
        const testing::HttpReply connected = testing::httpPost(*port, "/api/connect", connectBody);
        http.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
        if (connected.status != 200) return fail("connect: " + connected.body, core);
        if (testing::httpPost(*port, "/api/disconnect", "").status != 200) return fail("disconnect", core);
    }
    const std::string log = core.stderrText();
    const auto bypassIn = logged(log, "tun: bypass routes in ");
    const auto blockIn = logged(log, "tun: kill switch block in ");
    const auto routesIn = logged(log, "tun: prepare done in ");
    const auto protectedIn = logged(log, "tun: prepare answered after the protection in ");
    for (const auto* v : {&bypassIn, &blockIn, &routesIn, &protectedIn}) {
        if (v->size() != http.size()) return fail("the log lacks a connect", core);
    }
    // Before: the answer came with the routes, and no block was made while connected.
    std::vector<double> before, block, protection;
    for (size_t k = 0; k < http.size(); ++k) {
        block.push_back(blockIn[k] - bypassIn[k]);
        before.push_back(routesIn[k] - block.back());
        protection.push_back(protectedIn[k] - routesIn[k]);
    }

    std::printf("connect, kill switch on: %d connects; %d ms per PowerShell command, %d ms per netsh or route command\n",
                connects, powershellMs, toolMs);
    std::printf("  %-6s %16s %12s %17s %14s %14s\n", "", "answer before", "+ the block", "+ the protection", "answer now",
                "HTTP answer");
    auto row = [](const char* what, double b, double k, double p, double n, double h) {
        std::printf("  %-6s %13.1f ms %9.1f ms %14.1f ms %11.1f ms %11.1f ms\n", what, b, k, p, n, h);
    };
    for (size_t k = 0; k < http.size(); ++k) {
        row(std::to_string(k + 1).c_str(), before[k], block[k], protection[k], protectedIn[k], http[k]);
    }
    row("median", median(before), median(block), median(protection), median(protectedIn), median(http));
    return 0;
}
