// What a connect and a disconnect send to Windows, and the restore matrix: on every sample host
// and with every settings profile, a connect followed by a disconnect (or by the kill switch
// holding the changes until it is cleared) leaves the host as it found it, whichever changing
// command fails, whenever the bridge ends while the protection is applied, and whichever
// setting is switched while connected.
//
// What may differ after the disconnect (this, nothing else): when a command that undoes a change
// fails, that change stays recorded and is undone by the next disconnect; the host is checked
// after one more connect and disconnect. No adapter the core did not make is removed (the
// workstation's stale "ZelkVPN 2" stays).
//
// The crash road: the core's process ends (a kill, a crash, power) just after any change of a
// connect, of its protection task or of a disconnect, or just after any write of its journal;
// the next start repairs the host from the journal before anything else. The host is then as
// before the connect (same list), the journal is gone, and a connect and a disconnect leave it so
// again. A hold of the kill switch survives the crash and is released as a disconnect would, and
// a start that itself ends half-way through its repair is finished by the start after it.

#include <future>
#include <iostream>
#include <optional>
#include <set>

#include "core/tests/protection/protected_host.h"
#include "core/tests/support/rule_commands.h"
#include "winsim/packet_path.h"

namespace zelk::platform::testing {
namespace {

// The host as it is compared: a rule made again (the kill switch's block, at each start that
// holds) gets a new id.
std::string comparable(winsim::HostState s) { return winsim::dumpHostStateIgnoringRuleIds(std::move(s)); }

std::string ps(const std::string& script) { return "powershell -NoProfile -NonInteractive -Command \"" + script + "\""; }

// A command that changes the host (as opposed to one that only reads it).
bool changesHost(const std::string& line) {
    for (const char* verb : {"route ADD", "route DELETE", "netsh interface ip set", "netsh interface ip add",
                             "netsh interface set", "pnputil", "Set-", "Add-", "Remove-", "New-", "Enable-", "Disable-"}) {
        if (line.find(verb) != std::string::npos) return true;
    }
    return false;
}

TEST(ProtectionCommands, LaptopConnectAndDisconnectWithDefaultSettings) {
    ProtectedHost h("laptop", settingsProfiles()[0]);
    ASSERT_TRUE(h.connect());
    const winsim::Adapter tun = *winsim::findAdapter(h.state(), "ZelkVPN");
    const std::string tunIndex = std::to_string(tun.index);
    const std::string listing = ps(
        "Get-NetAdapter -IncludeHidden | Where-Object {$_.Name -like 'ZelkVPN*'} | "
        "Select-Object Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json");
    EXPECT_EQ(
        zelk::testing::withRuleGeneration(h.log()),
        (std::vector<std::string>{
            // The name is free; the bridge's adapter is the one that was not there before.
            listing,
            "netsh interface ipv4 show interfaces",
            listing,
            "route print -4",
            // Each route change is read back from the table.
            "route ADD 198.51.100.7 MASK 255.255.255.255 10.20.0.1",
            "route print -4",
            // The kill switch's block, before the routes move traffic into the tunnel: the lease
            // servers and the profiles as they are read, the rules made under names of their own
            // (block rules first), then outbound blocked by default.
            ps("Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces' | "
               "Get-ItemProperty | Where-Object { $_.DhcpServer } | Select-Object -ExpandProperty DhcpServer"),
            ps("Get-NetFirewallProfile -Profile Domain,Private,Public | Format-Table -Property "
               "Name,Enabled,DefaultOutboundAction -HideTableHeaders"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block IPv4' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-BlockIPv4' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol Any -LocalAddress "
               "@('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') -RemoteAddress @('0.0.0.0-10.20.0.0',"
               "'10.20.0.2-126.255.255.255','128.0.0.0-192.168.1.0','192.168.1.2-198.51.100.6',"
               "'198.51.100.8-255.255.255.254') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block IPv6' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-BlockIPv6' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol Any -RemoteAddress "
               "@('::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts TCP' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-BlockDHCPHostsTCP' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol TCP "
               "-LocalAddress @('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') -RemoteAddress "
               "@('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts UDP' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-BlockDHCPHostsUDP' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol UDP "
               "-RemotePort @('0-66','68-65535') -LocalAddress @('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') "
               "-RemoteAddress @('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts UDP Port 67' -Direction Outbound "
               "-Name 'ZelkVPN-KillSwitch-G-BlockDHCPHostsPort67' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol "
               "UDP -LocalPort @('0-67','69-65535') -RemotePort @('67') -LocalAddress @('0.0.0.0-172.19.0.0',"
               "'172.19.0.2-255.255.255.255') -RemoteAddress @('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Block DHCP Hosts ICMP' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-BlockDHCPHostsICMP' -Group 'ZelkVPN Kill Switch' -Action Block -Protocol ICMPv4 "
               "-LocalAddress @('0.0.0.0-172.19.0.0','172.19.0.2-255.255.255.255') -RemoteAddress "
               "@('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Allow Tunnel' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-AllowTunnel' -Group 'ZelkVPN Kill Switch' -Action Allow -Protocol Any "
               "-LocalAddress @('172.19.0.1') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Allow Server' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-AllowServer' -Group 'ZelkVPN Kill Switch' -Action Allow -Protocol Any "
               "-RemoteAddress @('198.51.100.7') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN Kill Switch Allow DHCP' -Direction Outbound -Name "
               "'ZelkVPN-KillSwitch-G-AllowDHCP' -Group 'ZelkVPN Kill Switch' -Action Allow -Protocol UDP -LocalPort "
               "@('68') -RemotePort @('67') -RemoteAddress @('255.255.255.255','192.168.1.1','10.20.0.1') -Profile Any"),
            ps("Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True -DefaultOutboundAction Block"),
            "netsh interface ip set address name=ZelkVPN static 172.19.0.1 255.255.255.0",
            ps("Set-NetIPInterface -InterfaceAlias 'ZelkVPN' -NlMtuBytes 1500 -ErrorAction Stop"),
            "netsh interface ipv4 show interfaces",
            "route ADD 0.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + tunIndex,
            "route print -4",
            "route ADD 128.0.0.0 MASK 128.0.0.0 172.19.0.1 IF " + tunIndex,
            "route print -4",
            // The protection task, before the connect is answered.
            "netsh interface ip set dns name=ZelkVPN static 127.0.0.1",
            ps("Get-DnsClientServerAddress -AddressFamily IPv4 | Where-Object { $_.InterfaceAlias -ne 'ZelkVPN' } | "
               "Select-Object InterfaceAlias,ServerAddresses | ConvertTo-Json"),
            ps("$static = Get-ChildItem -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces' | "
               "Get-ItemProperty | Where-Object { $_.NameServer } | Select-Object -ExpandProperty PSChildName; "
               "Get-NetAdapter -IncludeHidden | Where-Object { $static -contains $_.InterfaceGuid } | Select-Object -ExpandProperty Name"),
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ServerAddresses @('127.0.0.1')"),
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('127.0.0.1')"),
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Bluetooth Network Connection' -ServerAddresses @('127.0.0.1')"),
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Loopback Pseudo-Interface 1' -ServerAddresses @('127.0.0.1')"),
            zelk::testing::ruleRemoval("DisplayName", zelk::testing::kDnsRuleNames),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Allow UDP' -Direction Outbound -Action Allow -Protocol UDP "
               "-RemotePort 53 -RemoteAddress @('127.0.0.1') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Allow TCP' -Direction Outbound -Action Allow -Protocol TCP "
               "-RemotePort 53 -RemoteAddress @('127.0.0.1') -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block UDP' -Direction Outbound -Action Block -Protocol UDP "
               "-RemotePort 53 -Profile Any"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block TCP' -Direction Outbound -Action Block -Protocol TCP "
               "-RemotePort 53 -Profile Any"),
            ps("Get-NetAdapterBinding -ComponentID ms_tcpip6 | Where-Object {$_.Enabled -eq $true} | Select-Object -ExpandProperty Name"),
            ps("Disable-NetAdapterBinding -Name 'Wi-Fi' -ComponentID ms_tcpip6 -Confirm:$false"),
            ps("Disable-NetAdapterBinding -Name 'Ethernet' -ComponentID ms_tcpip6 -Confirm:$false"),
            ps("Disable-NetAdapterBinding -Name 'Bluetooth Network Connection' -ComponentID ms_tcpip6 -Confirm:$false"),
            ps("Disable-NetAdapterBinding -Name 'ZelkVPN' -ComponentID ms_tcpip6 -Confirm:$false"),
            zelk::testing::ruleRemoval("DisplayName", "'ZelkVPN IPv6 Block'"),
            ps("New-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block' -Direction Outbound -Action Block -Protocol Any "
               "-Profile Any -RemoteAddress '::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff'"),
        }));

    const size_t connected = h.log().size();
    h.disconnect();
    std::vector<std::string> lines = h.log();
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(connected));
    EXPECT_EQ(
        zelk::testing::withRuleGeneration(lines),
        (std::vector<std::string>{
            "route DELETE 198.51.100.7 MASK 255.255.255.255 10.20.0.1",
            "route print -4",
            // The TUN adapter, by its identity: it went with the bridge.
            ps("Get-NetAdapter -IncludeHidden | Where-Object { $_.InterfaceGuid -eq '" + tun.interfaceGuid +
               "' -and $_.PnPDeviceID -eq '" + tun.pnpDeviceId +
               "' } | Select-Object Name,Status,PnPDeviceID,InterfaceGuid,InterfaceIndex | ConvertTo-Json"),
            zelk::testing::ruleRemoval("DisplayName", zelk::testing::kDnsRuleNames),
            // The Wi-Fi's servers came from DHCP, the Ethernet's were set by hand.
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Wi-Fi' -ResetServerAddresses"),
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Ethernet' -ServerAddresses @('9.9.9.9','149.112.112.112')"),
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Bluetooth Network Connection' -ResetServerAddresses"),
            ps("Set-DnsClientServerAddress -InterfaceAlias 'Loopback Pseudo-Interface 1' -ResetServerAddresses"),
            // The block last: the profiles as they were (the three alike, in one command), then
            // its rules.
            ps("Set-NetFirewallProfile -Profile Domain,Private,Public -Enabled True -DefaultOutboundAction NotConfigured"),
            zelk::testing::ruleRemoval("Name", zelk::testing::killSwitchRuleIds()),
            // The IPv6 restore task.
            ps("Enable-NetAdapterBinding -Name 'Wi-Fi' -ComponentID ms_tcpip6 -Confirm:$false"),
            ps("Enable-NetAdapterBinding -Name 'Ethernet' -ComponentID ms_tcpip6 -Confirm:$false"),
            ps("Enable-NetAdapterBinding -Name 'Bluetooth Network Connection' -ComponentID ms_tcpip6 -Confirm:$false"),
            zelk::testing::ruleRemoval("DisplayName", "'ZelkVPN IPv6 Block'"),
        }));
    EXPECT_EQ(winsim::dumpHostState(h.state()), winsim::dumpHostState(*winsim::sampleHost("laptop")));
}

// One run of the matrix: a host, a settings profile, and what happens to the connection.
struct Case {
    std::string sample;
    Settings settings;
    std::string what;
};

class Matrix {
public:
    // Runs one case on a fresh host: act drives the connection; undoFailed says whether a
    // command that undoes a change failed (the one difference allowed above).
    void run(const Case& c, const std::function<void(ProtectedHost&)>& act,
             const std::function<bool(ProtectedHost&)>& undoFailed) {
        SCOPED_TRACE(c.sample + " / " + c.settings.name + " / " + c.what);
        ++cases_;
        pairs_.insert(c.sample + " / " + c.settings.name);
        const int partsBefore = failureParts();
        runCase(c, act, undoFailed);
        if (failureParts() != partsBefore) ++failed_;
    }

    int cases() const { return cases_; }
    int failed() const { return failed_; }
    // Cases whose next start held the network for the kill switch.
    int held() const { return held_; }
    // The sample host and settings pairs that had at least one case.
    size_t pairs() const { return pairs_.size(); }

private:
    static int failureParts() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }

    static void runCase(const Case& c, const std::function<void(ProtectedHost&)>& act,
                        const std::function<bool(ProtectedHost&)>& undoFailed) {
        ProtectedHost h(c.sample, c.settings);
        const std::string expected = comparable(h.state());
        act(h);
        if (::testing::Test::HasFatalFailure()) return;
        if (comparable(h.state()) != expected && undoFailed(h)) {
            // The failed undo is retried by the next disconnect.
            EXPECT_TRUE(h.connect());
            h.disconnect();
        }
        EXPECT_EQ(comparable(h.state()), expected);
    }

    int cases_ = 0, failed_ = 0, held_ = 0;
    std::set<std::string> pairs_;
};

// The ways a connection ends, after a connect: the user's disconnect, or a cleanup the kill
// switch holds until the switch is cleared.
struct Road {
    std::string name;
    bool needsKillSwitch;
    std::function<void(ProtectedHost&)> end;
};

const std::vector<Road>& roads() {
    static const std::vector<Road> all = {
        {"disconnect", false, [](ProtectedHost& h) { h.disconnect(); }},
        {"kill switch holds, then is cleared", true,
         [](ProtectedHost& h) {
             h.cleanup();
             EXPECT_TRUE(h.plat->killSwitchActive());
             EXPECT_TRUE(h.plat->SetKillSwitchEnabled(false));
         }},
    };
    return all;
}

// Fails the command that the fault-free run sent as number k, and only that one.
winsim::Fault failCommand(const std::vector<HookedRunner::Sent>& sent, size_t k) {
    winsim::Fault f;
    f.shape = winsim::commandShape(sent[k].program, sent[k].args);
    f.match = winsim::logLineOf(sent[k].program, sent[k].args);
    for (size_t j = 0; j <= k; ++j) {
        if (winsim::commandShape(sent[j].program, sent[j].args) == f.shape &&
            winsim::logLineOf(sent[j].program, sent[j].args).find(f.match) != std::string::npos) {
            ++f.nth;
        }
    }
    f.exitCode = 1;
    f.output = "The parameter is incorrect.\r\n";
    return f;
}

void failEveryChangingCommand(Matrix& m, const std::string& sample, const Settings& s, const Road& road) {
    ProtectedHost clean(sample, s);
    if (!clean.connect()) {
        ADD_FAILURE() << "the fault-free connect failed";
        return;
    }
    const size_t undoFrom = clean.runner.sent().size();
    road.end(clean);
    const auto sent = clean.runner.sent();
    int failing = 0;
    for (size_t k = 0; k < sent.size(); ++k) {
        const std::string line = winsim::logLineOf(sent[k].program, sent[k].args);
        if (!changesHost(line)) continue;
        ++failing;
        const winsim::Fault fault = failCommand(sent, k);
        m.run(
            {sample, s, road.name + ", failing #" + std::to_string(k) + ": " + line},
            [&](ProtectedHost& h) {
                ASSERT_TRUE(h.host->setFaults({fault}));
                if (h.connect()) road.end(h);
            },
            [&](ProtectedHost&) { return k >= undoFrom; });
    }
    EXPECT_GT(failing, 0) << sample << " / " << s.name << " / " << road.name << ": no command changed the host";
}

void endBridgeDuringProtection(Matrix& m, const std::string& sample, const Settings& s) {
    ProtectedHost clean(sample, s);
    ASSERT_TRUE(clean.connect());
    const auto sent = clean.runner.sent();
    size_t first = 0;
    while (first < sent.size() &&
           winsim::logLineOf(sent[first].program, sent[first].args).find("set dns") == std::string::npos) {
        ++first;
    }
    ASSERT_LT(first, sent.size());
    for (size_t k = first; k <= sent.size(); ++k) {
        const std::string when = k < sent.size() ? winsim::logLineOf(sent[k].program, sent[k].args) : "the end";
        m.run(
            {sample, s, "bridge ends before #" + std::to_string(k) + ": " + when},
            [&](ProtectedHost& h) {
                auto lost = std::make_shared<std::promise<std::string>>();
                auto reported = lost->get_future();
                h.plat->SetConnectionLostHandler([lost](const Error& why) { lost->set_value(why.message()); });
                // Past the connect's last command the bridge is ended by hand: a hook left armed
                // would fire in the disconnect, on a bridge process the clean-up has let go of.
                if (k < sent.size()) {
                    h.runner.before([k](size_t index, const std::string&) { return index == k; },
                                    [&h] { h.launcher.last()->kill(); });
                }
                ASSERT_TRUE(h.connect());
                if (k == sent.size()) h.launcher.last()->kill();
                ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
                EXPECT_EQ(reported.get(), "tun2socks exited: signal: killed");
                h.disconnect();
            },
            [](ProtectedHost&) { return false; });
    }
}

size_t dnsRules(ProtectedHost& h) {
    const auto rules = h.state().firewallRules;
    return std::count_if(rules.begin(), rules.end(),
                         [](const winsim::FirewallRule& r) { return startsWith(r.displayName, "ZelkVPN DNS "); });
}

struct Switch {
    std::string name;
    std::function<bool(const Settings&)> applies;
    std::function<void(ProtectedHost&)> run;
};

const std::vector<Switch>& switches() {
    static const std::vector<Switch> all = {
        {"kill switch turned off while connected, then a cleanup not asked for",
         [](const Settings& s) { return s.killSwitch; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             EXPECT_TRUE(h.plat->SetKillSwitchEnabled(false));
             h.cleanup();
             EXPECT_FALSE(h.plat->killSwitchActive());
         }},
        {"kill switch turned on while connected: held, then cleared", [](const Settings& s) { return !s.killSwitch; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             EXPECT_TRUE(h.plat->SetKillSwitchEnabled(true));
             h.cleanup();
             EXPECT_TRUE(h.plat->killSwitchActive());
             EXPECT_TRUE(h.plat->SetKillSwitchEnabled(false));
         }},
        {"held by the kill switch, connected again, then disconnected", [](const Settings& s) { return s.killSwitch; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             h.cleanup();
             EXPECT_TRUE(h.plat->killSwitchActive());
             ASSERT_TRUE(h.connect());
             h.disconnect();
         }},
        // A reconnect tears the broken connection down under the kill switch and then fails
        // before the platform is prepared again (the proxy program did not start): the user's
        // disconnect still puts everything back.
        {"held by the kill switch, a reconnect that fails early, then disconnected",
         [](const Settings& s) { return s.killSwitch; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             h.cleanup();
             EXPECT_TRUE(h.plat->killSwitchActive());
             h.disconnect();
             EXPECT_FALSE(h.plat->killSwitchActive());
         }},
        {"held by the kill switch, a reconnect whose address step fails, then disconnected",
         [](const Settings& s) { return s.killSwitch; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             h.cleanup();
             winsim::Fault f;
             f.shape = winsim::commandShape("netsh", {"interface", "ipv4", "set", "address", "name=\"ZelkVPN\"", "static",
                                                      "172.19.0.1", "255.255.255.0"});
             f.match = "set address";
             f.nth = 1;
             f.exitCode = 1;
             f.output = "The parameter is incorrect.\r\n";
             ASSERT_TRUE(h.host->setFaults({f}));
             EXPECT_FALSE(h.connect());
             h.disconnect();
             EXPECT_FALSE(h.plat->killSwitchActive());
         }},
        {"DNS protection turned off while connected", [](const Settings& s) { return s.dnsProtection; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             EXPECT_EQ(dnsRules(h), 4u);
             EXPECT_TRUE(h.plat->SetDNSProtectionEnabled(false));
             EXPECT_EQ(dnsRules(h), 0u);
             h.disconnect();
         }},
        {"DNS protection turned on while connected", [](const Settings& s) { return !s.dnsProtection; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             EXPECT_EQ(dnsRules(h), 0u);
             EXPECT_TRUE(h.plat->SetDNSProtectionEnabled(true));
             EXPECT_EQ(dnsRules(h), 4u);
             h.disconnect();
         }},
        {"DNS protection turned off while held, then the kill switch cleared",
         [](const Settings& s) { return s.killSwitch && s.dnsProtection; },
         [](ProtectedHost& h) {
             ASSERT_TRUE(h.connect());
             h.cleanup();
             EXPECT_TRUE(h.plat->SetDNSProtectionEnabled(false));
             EXPECT_EQ(dnsRules(h), 0u);
             EXPECT_TRUE(h.plat->SetKillSwitchEnabled(false));
         }},
    };
    return all;
}

TEST(RestoreMatrix, NothingIsLeftBehind) {
    std::optional<LogCapture> quiet(std::in_place);  // hundreds of connects: their log lines are not shown
    Matrix m;
    for (const auto& sample : winsim::sampleNames()) {
        for (const auto& s : settingsProfiles()) {
            for (const auto& road : roads()) {
                if (road.needsKillSwitch && !s.killSwitch) continue;
                failEveryChangingCommand(m, sample, s, road);
            }
            endBridgeDuringProtection(m, sample, s);
            for (const auto& sw : switches()) {
                if (sw.applies(s)) m.run({sample, s, sw.name}, sw.run, [](ProtectedHost&) { return false; });
            }
        }
    }
    quiet.reset();
    // A matrix that generated nothing for a host and settings pair would pass without testing it.
    const size_t pairs = winsim::sampleNames().size() * settingsProfiles().size();
    ASSERT_GT(pairs, 0u);
    EXPECT_EQ(m.pairs(), pairs);
    ::testing::Test::RecordProperty("cases", m.cases());
    if (m.failed() == 0) {
        std::cout << "restore matrix: " << m.cases() << " cases, all restored\n";
    } else {
        std::cout << "restore matrix: " << m.cases() << " cases, " << m.failed() << " failed\n";
    }
}

// Crash points of one run: just after each command that changes the host, and just after each
// write of the journal (the change it announces not made yet).
struct CrashPoints {
    std::vector<std::pair<size_t, std::string>> commands;  // index in the runner's list, log line
    int writes = 0;
};

CrashPoints crashPointsOf(ProtectedHost& h, size_t fromCommand, int fromWrite) {
    CrashPoints points;
    const auto sent = h.runner.sent();
    for (size_t k = fromCommand; k < sent.size(); ++k) {
        const std::string line = winsim::logLineOf(sent[k].program, sent[k].args);
        if (changesHost(line)) points.commands.emplace_back(k, line);
    }
    points.writes = h.disk->count() - fromWrite;
    return points;
}

class CrashRoad {
public:
    // One case: run drives a fresh host until its process ends; the next start must leave the
    // host as it was before the connect.
    void run(const Case& c, const std::function<std::unique_ptr<ProtectedHost>(ProtectedHost&)>& crashed) {
        SCOPED_TRACE(c.sample + " / " + c.settings.name + " / " + c.what);
        ++cases_;
        pairs_.insert(c.sample + " / " + c.settings.name);
        const int partsBefore = failureParts();
        ProtectedHost h(c.sample, c.settings);
        const std::string expected = comparable(h.state());
        std::unique_ptr<ProtectedHost> next = crashed(h);
        if (next && next->plat->killSwitchActive()) {
            // Ended while connected with the kill switch on: held, and nothing leaves outside the
            // tunnel but to the server; the switch turned off gives the host back.
            ++held_;
            EXPECT_TRUE(c.settings.killSwitch);
            const auto leaks = winsim::leaksOutside(next->state(), "ZelkVPN", {"198.51.100.7"}, 200, cases_);
            EXPECT_TRUE(leaks.empty()) << leaks.size() << " leaks, the first " << leaks.front();
            EXPECT_TRUE(next->plat->SetKillSwitchEnabled(false));
        }
        if (next) {
            EXPECT_EQ(comparable(next->state()), expected);
            EXPECT_FALSE(h.disk->read()) << *h.disk->read();
            EXPECT_FALSE(next->plat->killSwitchActive());
            // The adapters' own settings are what the next connection saves and gives back.
            EXPECT_TRUE(next->connect());
            next->disconnect();
            EXPECT_EQ(comparable(next->state()), expected);
            EXPECT_FALSE(h.disk->read());
        }
        if (failureParts() != partsBefore) ++failed_;
    }

    int cases() const { return cases_; }
    int failed() const { return failed_; }
    // Cases whose next start held the network for the kill switch.
    int held() const { return held_; }
    // The sample host and settings pairs that had at least one case.
    size_t pairs() const { return pairs_.size(); }

private:
    static int failureParts() {
        return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    }
    int cases_ = 0, failed_ = 0, held_ = 0;
    std::set<std::string> pairs_;
};

// A connect and the user's disconnect, ended after each change and after each journal write.
void crashDuringConnectAndDisconnect(CrashRoad& road, const std::string& sample, const Settings& s) {
    ProtectedHost clean(sample, s);
    EXPECT_TRUE(clean.connect());
    clean.disconnect();
    const CrashPoints points = crashPointsOf(clean, 0, 0);
    EXPECT_FALSE(points.commands.empty()) << "no command of the connect and disconnect changed the host";
    EXPECT_GT(points.writes, 0) << "the connect and disconnect wrote no journal";
    EXPECT_FALSE(clean.disk->read());
    auto drive = [&s](const std::function<void(ProtectedHost&)>& arm) {
        return [&s, arm](ProtectedHost& h) -> std::unique_ptr<ProtectedHost> {
            arm(h);
            if (h.connect() && !h.dead->load()) h.disconnect();
            EXPECT_TRUE(h.dead->load()) << "the crash point was never reached";
            h.crash();
            return std::make_unique<ProtectedHost>(h.host, h.disk, s);
        };
    };
    for (const auto& [k, line] : points.commands) {
        road.run({sample, s, "ends after #" + std::to_string(k) + ": " + line},
                 drive([k = k](ProtectedHost& h) { h.runner.crashAfter(k); }));
    }
    for (int w = 0; w < points.writes; ++w) {
        road.run({sample, s, "ends after journal write " + std::to_string(w)},
                 drive([w](ProtectedHost& h) { h.diskJournal->crashAfter(w); }));
    }
}

// Connected, the process ends, and the next start ends too, after each change of its repair.
void crashDuringRepair(CrashRoad& road, const std::string& sample, const Settings& s) {
    ProtectedHost clean(sample, s);
    EXPECT_TRUE(clean.connect());
    clean.crash();
    const int writesBefore = clean.disk->count();
    ProtectedHost repaired(clean.host, clean.disk, s);
    const CrashPoints points = crashPointsOf(repaired, 0, writesBefore);
    // With the kill switch on the next start holds the network instead: the block stood from the
    // connect on, so the start changes nothing of the host (it records the hold); the road ends
    // with the switch turned off.
    if (s.killSwitch) {
        EXPECT_TRUE(points.commands.empty()) << "the start that holds changed the host: " << points.commands[0].second;
    } else {
        EXPECT_FALSE(points.commands.empty()) << "no command of the repair changed the host";
    }
    EXPECT_GT(points.writes, 0) << "the repair wrote no journal";
    EXPECT_EQ(clean.disk->read().has_value(), s.killSwitch);
    auto drive = [&s](const std::function<void(ProtectedHost&)>& arm) {
        return [&s, arm](ProtectedHost& h) -> std::unique_ptr<ProtectedHost> {
            EXPECT_TRUE(h.connect());
            h.crash();
            ProtectedHost repairing(h.host, h.disk, s, arm);
            EXPECT_TRUE(repairing.dead->load()) << "the crash point was never reached";
            repairing.crash();
            return std::make_unique<ProtectedHost>(h.host, h.disk, s);
        };
    };
    for (const auto& [k, line] : points.commands) {
        road.run({sample, s, "repair ends after #" + std::to_string(k) + ": " + line},
                 drive([k = k](ProtectedHost& h) { h.runner.crashAfter(k); }));
    }
    for (int w = 0; w < points.writes; ++w) {
        road.run({sample, s, "repair ends after journal write " + std::to_string(w)},
                 drive([w](ProtectedHost& h) { h.diskJournal->crashAfter(h.disk->count() + w); }));
    }
}

// Held by the kill switch when the process ends: the next start keeps the hold while the switch
// is on (released when the user turns it off), and releases it when the settings have it off.
void crashWhileHeld(CrashRoad& road, const std::string& sample, const Settings& s) {
    road.run({sample, s, "ends while held, the switch turned off later"}, [&s](ProtectedHost& h) {
        EXPECT_TRUE(h.connect());
        h.cleanup();
        EXPECT_TRUE(h.plat->killSwitchActive());
        h.crash();
        const std::string held = comparable(h.state());
        auto next = std::make_unique<ProtectedHost>(h.host, h.disk, s);
        EXPECT_TRUE(next->plat->killSwitchActive());
        EXPECT_EQ(comparable(next->state()), held);
        EXPECT_TRUE(h.disk->read());
        EXPECT_TRUE(next->plat->SetKillSwitchEnabled(false));
        return next;
    });
    Settings off = s;
    off.killSwitch = false;
    road.run({sample, s, "ends while held, started with the switch off"}, [&s, off](ProtectedHost& h) {
        EXPECT_TRUE(h.connect());
        h.cleanup();
        h.crash();
        return std::make_unique<ProtectedHost>(h.host, h.disk, off);
    });
}

// A repair whose undo fails for one adapter keeps that adapter in the journal; the next connect
// saves the adapter's own servers from there, not the tunnel's servers the listing now shows, and
// its disconnect gives them back.
TEST(RestoreMatrix, RepairThatFailsKeepsTheAdaptersOwnServers) {
    LogCapture quiet;
    // Without the kill switch: with it, the next start would hold the network instead.
    Settings s = settingsProfiles()[0];
    s.killSwitch = false;
    ProtectedHost h("laptop", s);
    const std::string expected = comparable(h.state());
    ASSERT_TRUE(h.connect());
    h.crash();
    winsim::Fault f;
    f.shape = "powershell Set-DnsClientServerAddress";
    f.match = "'Ethernet'";
    f.exitCode = 1;
    ASSERT_TRUE(h.host->setFaults({f}));
    ProtectedHost next(h.host, h.disk, s);
    EXPECT_EQ(winsim::effectiveDnsServers(*winsim::findAdapter(next.state(), "Ethernet")),
              std::vector<std::string>{"127.0.0.1"});
    const auto left = decodeJournal(h.disk->read().value_or(""));
    ASSERT_TRUE(left) << left.error().message();
    ASSERT_EQ(left->dns.adapters.size(), 1u);
    EXPECT_EQ(left->dns.adapters[0], (DnsAdapterBackup{"Ethernet", {"9.9.9.9", "149.112.112.112"}, true}));
    EXPECT_TRUE(left->tun.empty() && left->bypass.empty() && left->ipv6Off.empty() && left->firewall.empty());

    ASSERT_TRUE(h.host->setFaults({}));
    ASSERT_TRUE(next.connect());
    next.disconnect();
    EXPECT_EQ(comparable(next.state()), expected);
    EXPECT_FALSE(h.disk->read());
}

TEST(RestoreMatrix, CrashRoad) {
    std::optional<LogCapture> quiet(std::in_place);
    CrashRoad road;
    for (const auto& sample : winsim::sampleNames()) {
        for (const auto& s : settingsProfiles()) {
            crashDuringConnectAndDisconnect(road, sample, s);
            crashDuringRepair(road, sample, s);
            if (s.killSwitch) crashWhileHeld(road, sample, s);
        }
    }
    quiet.reset();
    const size_t pairs = winsim::sampleNames().size() * settingsProfiles().size();
    ASSERT_GT(pairs, 0u);
    EXPECT_EQ(road.pairs(), pairs);
    ::testing::Test::RecordProperty("cases", road.cases());
    if (road.failed() == 0) {
        std::cout << "crash road: " << road.cases() << " cases, all repaired (" << road.held()
                  << " held by the kill switch first, none leaking)\n";
    } else {
        std::cout << "crash road: " << road.cases() << " cases, " << road.failed() << " failed\n";
    }
}

}  // namespace
}  // namespace zelk::platform::testing
