// The protection steps one by one on the simulated Windows host: what Windows prints is read
// right, each undo puts back exactly what was there, and the background task stops, waits
// and follows the switches as the platform needs.

#include <future>

#include "core/platform/windows/dns_protection.h"
#include "core/platform/windows/firewall_rules.h"
#include "core/platform/windows/ipv6_block.h"
#include "core/tests/protection/protected_host.h"

namespace zelk::platform::testing {
namespace {

using orchestrator::DisconnectReason;

std::string errText(const zelk::Status& st) { return st ? "ok" : st.error().message(); }

// One of the sample hosts in memory, with a runner on it.
struct Sim {
    explicit Sim(const char* sample) : host(winsim::Host::inMemory(*winsim::sampleHost(sample))), runner(host) {}

    winsim::HostState state() { return *host->snapshot(); }
    size_t ran() { return host->logLines().size(); }
    std::vector<std::string> since(size_t from) {
        auto lines = host->logLines();
        return {lines.begin() + static_cast<long>(from), lines.end()};
    }
    void fail(const std::string& shape, const std::string& match, int nth = 0) {
        winsim::Fault f;
        f.shape = shape;
        f.match = match;
        f.nth = nth;
        f.exitCode = 1;
        f.output = "The parameter is incorrect.\r\n";
        ASSERT_TRUE(host->setFaults({f}));
    }

    std::shared_ptr<winsim::Host> host;
    winsim::SimulatedCommandRunner runner;
};

TEST(DnsListings, ParseWhatPowerShellPrints) {
    struct Row {
        std::string json;
        std::string result;  // aliases and their servers, or the error's beginning
    };
    auto show = [](const Result<std::vector<dnsAdapterInfo>>& r) -> std::string {
        if (!r) return "error: " + r.error().message();
        std::string out;
        for (const auto& a : *r) out += a.InterfaceAlias + "=" + join(a.ServerAddresses, ",") + ";";
        return out;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {" null\r\n", ""},
        // A single adapter comes as one object, not an array of one.
        {"{\"InterfaceAlias\":\"Wi-Fi\",\"ServerAddresses\":[\"192.168.1.1\"]}", "Wi-Fi=192.168.1.1;"},
        {"[{\"InterfaceAlias\":\"Wi-Fi\",\"ServerAddresses\":[]},{\"InterfaceAlias\":\"Ethernet\",\"ServerAddresses\":null},"
         "{\"InterfaceAlias\":\"\",\"ServerAddresses\":[\"1.1.1.1\"]},{\"InterfaceAlias\":\"Wi-Fi\",\"ServerAddresses\":[\"9.9.9.9\"]}]",
         "Wi-Fi=9.9.9.9;Ethernet=;"},
        {"[{\"InterfaceAlias\":7}]", "error: dns adapter list: bad record"},
        {"[{\"InterfaceAlias\":\"Wi-Fi\"", "error: "},
    };
    for (const auto& row : rows) {
        const std::string got = show(parseDNSAdapters(row.json));
        if (startsWith(row.result, "error: ")) {
            EXPECT_TRUE(startsWith(got, row.result)) << row.json << " -> " << got;
        } else {
            EXPECT_EQ(got, row.result) << row.json;
        }
    }
    EXPECT_FALSE(*parseDoHServer(" \r\n"));
    EXPECT_FALSE(*parseDoHServer("null"));
    const auto doh = parseDoHServer(
        "{\"DohTemplate\":\"https://dns.example/dns-query\",\"AllowFallbackToUdp\":true,\"AutoUpgrade\":false}\r\n");
    ASSERT_TRUE(doh && *doh);
    EXPECT_EQ(**doh, (dohBackup{"https://dns.example/dns-query", true, false}));
    EXPECT_FALSE(parseDoHServer("{\"AutoUpgrade\":\"yes\"}"));
}

TEST(DnsListings, DnsOverHttpsOnlyForAddressesThatAreNotLoopback) {
    EXPECT_FALSE(shouldApplyDoH({}));
    EXPECT_FALSE(shouldApplyDoH({"127.0.0.1"}));
    EXPECT_FALSE(shouldApplyDoH({"127.0.0.53", "::1", "dns.example"}));
    EXPECT_TRUE(shouldApplyDoH({"127.0.0.1", " 9.9.9.9 "}));
    EXPECT_TRUE(shouldApplyDoH({"2606:4700:4700::1111"}));
    EXPECT_EQ(boolToPS(true), "true");
    EXPECT_EQ(boolToPS(false), "false");
}

// The commands' failures as the log shows them.
TEST(ProtectionCommands, FailuresNameTheStep) {
    Sim sim("laptop");
    sim.fail("netsh interface ipv4 set dns", "");
    EXPECT_EQ(errText(setInterfaceDNS(sim.runner, "Wi-Fi", {"127.0.0.1"})),
              "netsh interface ip set dns name=Wi-Fi static 127.0.0.1: exit status 1 (The parameter is incorrect.)");
    sim.fail("powershell Get-NetAdapterBinding", "");
    const auto listed = ipv6EnabledAdapters(sim.runner);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "list ipv6 adapters: exit status 1 (The parameter is incorrect.)");
    EXPECT_TRUE(startsWith(errText(toggleIPv6(sim.runner, "Kat’s Wi-Fi", false)),
                           "Disable-NetAdapterBinding ipv6 for Kat’s Wi-Fi: exit status 1 (Disable-NetAdapterBinding : No "
                           "MSFT_NetAdapterBindingSettingData objects found with property 'Name' equal to 'Kat’s Wi-Fi'."));
    sim.fail("powershell Set-DnsClientServerAddress", "");
    EXPECT_EQ(errText(setDNSClientServers(sim.runner, "Wi-Fi", {"127.0.0.1"})), "exit status 1");
    // A value PowerShell could read as script never reaches it.
    const size_t ran = sim.ran();
    EXPECT_EQ(errText(setDNSClientServers(sim.runner, "Wi-Fi\n", {"127.0.0.1"})), "value holds a control character");
    EXPECT_EQ(errText(setDoHServer(sim.runner, "1.1.1.1\r", dohBackup{})), "value holds a control character");
    EXPECT_EQ(sim.ran(), ran);
}

// Each adapter gets back what it had: servers set by hand by hand, DHCP's servers from DHCP.
TEST(SystemDns, AdaptersComeBackAsTheyWere) {
    for (const char* sample : {"laptop", "workstation", "wired"}) {
        SCOPED_TRACE(sample);
        Sim sim(sample);
        // The TUN adapter, here in other letter case than the name given, is left out.
        ASSERT_TRUE(sim.host->transact([](winsim::HostState& h, winsim::SimState&) {
            winsim::Adapter tun;
            tun.name = "zelkvpn";
            tun.index = winsim::nextInterfaceIndex(h);
            h.adapters.push_back(tun);
        }));
        const winsim::HostState initial = sim.state();
        const std::string before = winsim::dumpHostState(initial);
        SystemDNS dns(sim.runner);
        ASSERT_TRUE(dns.applySystemDNS("ZelkVPN", {"127.0.0.1"}, true));
        EXPECT_TRUE(dns.dnsApplied());
        EXPECT_FALSE(dns.dohApplied());
        const winsim::HostState during = sim.state();
        for (const auto& a : during.adapters) {
            if (a.name == "zelkvpn" || !winsim::isBound(a)) {
                EXPECT_EQ(winsim::effectiveDnsServers(a), winsim::effectiveDnsServers(*winsim::findAdapter(initial, a.name)))
                    << a.name;
            } else {
                EXPECT_EQ(winsim::effectiveDnsServers(a), std::vector<std::string>{"127.0.0.1"}) << a.name;
            }
        }
        ASSERT_TRUE(dns.restoreSystemDNS());
        EXPECT_FALSE(dns.dnsApplied());
        EXPECT_EQ(winsim::dumpHostState(sim.state()), before);
    }
}

TEST(SystemDns, EmptyListChangesNothingAndRestoreAfterItNothing) {
    Sim sim("laptop");
    SystemDNS dns(sim.runner);
    ASSERT_TRUE(dns.applySystemDNS("ZelkVPN", {}, true));
    ASSERT_TRUE(dns.restoreSystemDNS());
    EXPECT_EQ(sim.ran(), 0u);
    EXPECT_FALSE(dns.dnsApplied());
}

// A restore that failed keeps its record, and a later apply does not take the tunnel's servers
// for the adapter's own.
TEST(SystemDns, FailedRestoreIsFinishedByTheNextOne) {
    Sim sim("laptop");
    const std::string before = winsim::dumpHostState(sim.state());
    SystemDNS dns(sim.runner);
    ASSERT_TRUE(dns.applySystemDNS("ZelkVPN", {"127.0.0.1"}, false));
    sim.fail("powershell Set-DnsClientServerAddress", "'Ethernet'");
    EXPECT_EQ(errText(dns.restoreSystemDNS()), "exit status 1");
    EXPECT_TRUE(dns.dnsApplied());
    EXPECT_EQ(winsim::effectiveDnsServers(*winsim::findAdapter(sim.state(), "Ethernet")),
              std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(winsim::findAdapter(sim.state(), "Wi-Fi")->dnsSource, "dhcp");
    ASSERT_TRUE(sim.host->setFaults({}));
    ASSERT_TRUE(dns.applySystemDNS("ZelkVPN", {"127.0.0.1"}, false));
    ASSERT_TRUE(dns.restoreSystemDNS());
    EXPECT_EQ(winsim::dumpHostState(sim.state()), before);
}

// Registrations the core overwrote come back with their template and both flags; those it
// added go.
TEST(SystemDns, DnsOverHttpsRegistrationsComeBackAsTheyWere) {
    struct Row {
        std::string name;
        std::vector<winsim::DohServer> existing;
        std::vector<std::string> servers;
        bool doh;
        size_t registeredDuring;
    };
    const std::vector<Row> rows = {
        {"one overwritten, one added",
         {{"1.1.1.1", "https://dns.example/dns-query", true, false}},
         {"1.1.1.1", "8.8.8.8"},
         true,
         2},
        {"both overwritten, none added",
         {{"1.1.1.1", "https://dns.example/dns-query", true, false},
          {"8.8.8.8", "https://dns.google/dns-query", false, false}},
         {"1.1.1.1", "8.8.8.8"},
         true,
         2},
        {"loopback only: none", {}, {"127.0.0.1"}, true, 0},
        {"protection off: none",
         {{"1.1.1.1", "https://dns.example/dns-query", true, false}},
         {"1.1.1.1", "8.8.8.8"},
         false,
         1},
        // Only servers whose template is known are registered: loopback and unknown resolvers
        // would get a template that does not name them.
        {"IPv6 servers", {}, {"::1", "2606:4700:4700::1111"}, true, 1},
        {"unknown resolver", {}, {"203.0.113.5", "9.9.9.9"}, true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sim sim("laptop");
        ASSERT_TRUE(sim.host->transact([&](winsim::HostState& h, winsim::SimState&) { h.doh = row.existing; }));
        const std::string before = winsim::dumpHostState(sim.state());
        SystemDNS dns(sim.runner);
        ASSERT_TRUE(dns.applySystemDNS("ZelkVPN", row.servers, row.doh));
        const auto during = sim.state().doh;
        EXPECT_EQ(during.size(), row.registeredDuring);
        if (row.doh && row.registeredDuring > 0) {
            EXPECT_TRUE(dns.dohApplied());
            for (const auto& d : during) {
                EXPECT_EQ(d.dohTemplate, dohTemplateFor(d.serverAddress).value_or("none")) << d.serverAddress;
                EXPECT_FALSE(d.allowFallbackToUdp);
                EXPECT_TRUE(d.autoUpgrade);
            }
        }
        ASSERT_TRUE(dns.restoreSystemDNS());
        EXPECT_FALSE(dns.dohApplied());
        EXPECT_EQ(winsim::dumpHostState(sim.state()), before);
    }
}

TEST(FirewallRules, DnsRuleSetEdges) {
    auto rulesNamed = [](Sim& sim, const std::string& prefix) {
        std::vector<winsim::FirewallRule> out;
        for (const auto& r : sim.state().firewallRules) {
            if (startsWith(r.displayName, prefix)) out.push_back(r);
        }
        return out;
    };
    {
        Sim sim("laptop");
        FirewallRules rules(sim.runner);
        ASSERT_TRUE(rules.applyDNSFirewallRules("ZelkVPN", {"127.0.0.1", " 127.0.0.1 ", ""}));
        const auto created = rulesNamed(sim, "ZelkVPN DNS ");
        ASSERT_EQ(created.size(), 4u);
        EXPECT_EQ(created[0].remoteAddress, std::vector<std::string>{"127.0.0.1"});
        EXPECT_EQ(created[3].action, "Block");
        const size_t ran = sim.ran();
        ASSERT_TRUE(rules.applyDNSFirewallRules("ZelkVPN", {"9.9.9.9"}));
        EXPECT_EQ(sim.ran(), ran);
        rules.removeDNSFirewallRules();
        EXPECT_TRUE(rulesNamed(sim, "ZelkVPN DNS ").empty());
        EXPECT_FALSE(rules.dnsFirewallApplied());
    }
    {
        Sim sim("laptop");
        FirewallRules rules(sim.runner);
        EXPECT_EQ(errText(rules.applyDNSFirewallRules("", {"127.0.0.1"})),
                  "tun interface name is required for DNS firewall rules");
        ASSERT_TRUE(rules.applyDNSFirewallRules("ZelkVPN", {}));
        ASSERT_TRUE(rules.applyDNSFirewallRules("ZelkVPN", {" ", ""}));
        EXPECT_FALSE(rules.dnsFirewallApplied());
        const size_t ran = sim.ran();
        rules.removeDNSFirewallRules();
        EXPECT_EQ(sim.ran(), ran);
    }
    {
        // The third creation fails: the two before it go again, and nothing is left to remove.
        Sim sim("laptop");
        const std::string before = winsim::dumpHostState(sim.state());
        FirewallRules rules(sim.runner);
        sim.fail("powershell New-NetFirewallRule", "", 3);
        EXPECT_EQ(errText(rules.applyDNSFirewallRules("ZelkVPN", {"127.0.0.1"})), "exit status 1");
        EXPECT_FALSE(rules.dnsFirewallApplied());
        EXPECT_EQ(winsim::dumpHostState(sim.state()), before);
        const size_t ran = sim.ran();
        rules.removeDNSFirewallRules();
        EXPECT_EQ(sim.ran(), ran);
    }
}

// The IPv6 rule in the form Windows takes: all IPv6 addresses, since New-NetFirewallRule has no
// address family.
TEST(FirewallRules, IPv6RuleBlocksEveryIPv6Address) {
    Sim sim("workstation");
    FirewallRules rules(sim.runner);
    ASSERT_TRUE(rules.applyIPv6FirewallRules());
    const auto r = sim.state().firewallRules.back();
    EXPECT_EQ(r.displayName, "ZelkVPN IPv6 Block");
    EXPECT_EQ(r.direction, "Outbound");
    EXPECT_EQ(r.action, "Block");
    EXPECT_EQ(r.protocol, "Any");
    EXPECT_EQ(r.remoteAddress, std::vector<std::string>{"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"});
    rules.removeIPv6FirewallRules();
    EXPECT_EQ(winsim::dumpHostState(sim.state()), winsim::dumpHostState(*winsim::sampleHost("workstation")));
}

// The protection task's IPv6 step on hosts where switching fails here and there.
TEST(IPv6Block, RestoredAdapterByAdapter) {
    struct Row {
        std::string name;
        const char* sample;
        std::function<void(Sim&)> arrange;
        std::vector<std::string> offDuring;  // adapters whose IPv6 is off while connected
        std::function<void(Sim&)> beforeRestore;
        std::vector<std::string> offAfter;
    };
    auto ipv6Off = [](Sim& sim) {
        std::vector<std::string> out;
        for (const auto& a : sim.state().adapters) {
            if (!a.ipv6) out.push_back(a.name);
        }
        return out;
    };
    const std::vector<Row> rows = {
        // The user had IPv6 off on Ethernet 2; it stays off.
        {"as found", "workstation", nullptr, {"Kat’s Wi-Fi", "Ethernet 2"}, nullptr, {"Ethernet 2"}},
        {"no adapter has IPv6",
         "workstation",
         [](Sim& sim) {
             ASSERT_TRUE(sim.host->transact([](winsim::HostState& h, winsim::SimState&) {
                 for (auto& a : h.adapters) a.ipv6 = false;
             }));
         },
         {"Kat’s Wi-Fi", "Ethernet 2", "ZelkVPN 2"},
         nullptr,
         {"Kat’s Wi-Fi", "Ethernet 2", "ZelkVPN 2"}},
        {"switching off fails everywhere",
         "laptop",
         [](Sim& sim) { sim.fail("powershell Disable-NetAdapterBinding", ""); },
         {},
         nullptr,
         {}},
        {"switching on fails for the second of three",
         "laptop",
         nullptr,
         {"Wi-Fi", "Ethernet", "Bluetooth Network Connection"},
         [](Sim& sim) { sim.fail("powershell Enable-NetAdapterBinding", "", 2); },
         {"Ethernet"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sim sim(row.sample);
        if (row.arrange) row.arrange(sim);
        NoPauseClock clock;
        auto steps = makeWindowsProtection(sim.runner, clock);
        OneShot cancel;
        steps->applyProtection({"ZelkVPN", {}, false, nullptr}, cancel);
        EXPECT_EQ(ipv6Off(sim), row.offDuring);
        // The IPv6 rule is there whatever became of the bindings.
        EXPECT_EQ(sim.state().firewallRules.back().displayName, "ZelkVPN IPv6 Block");
        if (row.beforeRestore) row.beforeRestore(sim);
        const size_t from = sim.ran();
        steps->restoreIPv6();
        EXPECT_EQ(ipv6Off(sim), row.offAfter);
        for (const auto& line : sim.since(from)) {
            EXPECT_EQ(line.find("ForEach-Object"), std::string::npos) << line;
        }
        EXPECT_NE(sim.state().firewallRules.back().displayName, "ZelkVPN IPv6 Block");
    }
}

TEST(ProtectionTask, CanceledBeforeItBeganRunsNothing) {
    Sim sim("laptop");
    NoPauseClock clock;
    auto steps = makeWindowsProtection(sim.runner, clock);
    OneShot cancel;
    cancel.fire();
    LogCapture logs;
    steps->applyProtection({"ZelkVPN", {"127.0.0.1"}, true, nullptr}, cancel);
    EXPECT_EQ(sim.ran(), 0u);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"tun: protection start"});
}

TEST(ProtectionTask, StopsAtTheFirstFailingDnsStepAndSaysWhy) {
    struct Row {
        std::string shape, match;
        std::string logged;
    };
    const std::vector<Row> rows = {
        {"netsh interface ipv4 set dns", "",
         "tun: protection set interface dns failed: netsh interface ip set dns name=ZelkVPN static 127.0.0.1: exit status 1 "
         "(The parameter is incorrect.)"},
        {"powershell Get-DnsClientServerAddress", "", "tun: protection apply system dns failed: exit status 1"},
        {"powershell New-NetFirewallRule", "DNS Block TCP", "tun: protection dns firewall failed: exit status 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shape);
        ProtectedHost h("laptop", settingsProfiles()[0]);
        winsim::Fault f;
        f.shape = row.shape;
        f.match = row.match;
        f.exitCode = 1;
        f.output = "The parameter is incorrect.\r\n";
        ASSERT_TRUE(h.host->setFaults({f}));
        LogCapture logs;
        ASSERT_TRUE(h.connect());
        const auto lines = logs.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), row.logged), lines.end());
        EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return startsWith(l, "tun: protection done"); }),
                  lines.end());
        // It stopped before the IPv6 step.
        for (const auto& a : h.state().adapters) EXPECT_TRUE(a.ipv6) << a.name;
        h.disconnect();
        EXPECT_EQ(winsim::dumpHostState(h.state()), winsim::dumpHostState(*winsim::sampleHost("laptop")));
    }
}

// DNS protection turned off while a connect applies its protection: the switch waits for the
// connect's answer (the task is the connect's), then takes the DNS rules away; the DNS-over-HTTPS
// registrations are the connection's and go with its disconnect.
TEST(ProtectionTask, DnsProtectionTurnedOffDuringAConnectActsAfterIt) {
    ProtectedHost h("laptop", settingsProfiles()[1]);
    auto turnedOff = std::make_shared<std::future<zelk::Status>>();
    h.runner.before([](size_t, const std::string& line) { return line.find("set dns") != std::string::npos; },
                    [&h, turnedOff] {
                        *turnedOff = std::async(std::launch::async, [&h] { return h.plat->SetDNSProtectionEnabled(false); });
                    });
    ASSERT_TRUE(h.connect());
    ASSERT_TRUE(turnedOff->valid());
    EXPECT_TRUE(turnedOff->get());
    const auto s = h.state();
    EXPECT_EQ(s.doh.size(), 2u);
    for (const auto& r : s.firewallRules) EXPECT_FALSE(startsWith(r.displayName, "ZelkVPN DNS")) << r.displayName;
    h.disconnect();
    EXPECT_EQ(winsim::dumpHostState(h.state()), winsim::dumpHostState(*winsim::sampleHost("laptop")));
}

// "connected" is answered once the protection task has ended, and a cleanup asked for meanwhile
// waits for the answer: nothing of the task runs beside the undo or after it.
TEST(ProtectionTask, ACleanupAskedDuringTheTaskComesAfterIt) {
    ProtectedHost h("laptop", settingsProfiles()[0]);
    auto inTask = std::make_shared<std::promise<void>>();
    h.runner.before(
        [](size_t, const std::string& line) { return line.find("Set-DnsClientServerAddress") != std::string::npos; },
        [inTask] { inTask->set_value(); });
    auto connect = std::async(std::launch::async, [&h] { return h.plat->Prepare(h.options()); });
    inTask->get_future().wait();
    auto cleanup = std::async(std::launch::async, [&h] { return h.plat->Cleanup(DisconnectReason::User); });
    ASSERT_TRUE(connect.get());
    ASSERT_TRUE(cleanup.get());
    const auto lines = h.log();
    const auto undo = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return startsWith(l, "route DELETE"); });
    ASSERT_NE(undo, lines.end());
    // The task's last command, the IPv6 rule, came before the undo began.
    const auto ipv6Rule = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("New-NetFirewallRule -DisplayName 'ZelkVPN IPv6 Block'") != std::string::npos;
    });
    EXPECT_LT(ipv6Rule, undo);
    for (auto it = undo; it != lines.end(); ++it) {
        EXPECT_EQ(it->find("@('127.0.0.1')"), std::string::npos) << *it;
        EXPECT_EQ(it->find("New-NetFirewallRule"), std::string::npos) << *it;
        EXPECT_EQ(it->find("Disable-NetAdapterBinding"), std::string::npos) << *it;
    }
    h.plat.reset();
    EXPECT_EQ(winsim::dumpHostState(h.state()), winsim::dumpHostState(*winsim::sampleHost("laptop")));
}

// The next Prepare waits for the IPv6 restore of the last cleanup: it changes nothing while the
// restore still runs.
TEST(ProtectionTask, NextPrepareWaitsForTheRestore) {
    ProtectedHost h("laptop", settingsProfiles()[0]);
    ASSERT_TRUE(h.connect());
    auto inRestore = std::make_shared<std::promise<void>>();
    h.runner.before(
        [](size_t, const std::string& line) { return line.find("Enable-NetAdapterBinding") != std::string::npos; },
        [inRestore] {
            inRestore->set_value();
            std::this_thread::sleep_for(100ms);
        });
    ASSERT_TRUE(h.plat->Cleanup(DisconnectReason::User));
    ASSERT_EQ(inRestore->get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(h.connect());
    const auto lines = h.log();
    const std::string prepareBegins = "Where-Object {$_.Name -like 'ZelkVPN*'}";
    const auto restoreEnds = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("Get-NetFirewallRule -DisplayName @('ZelkVPN IPv6 Block')") != std::string::npos &&
               l.find("New-") == std::string::npos;
    });
    ASSERT_NE(restoreEnds, lines.end());
    const auto restoreEndsAfterDisconnect = std::find_if(restoreEnds + 1, lines.end(), [](const std::string& l) {
        return l.find("Get-NetFirewallRule -DisplayName @('ZelkVPN IPv6 Block')") != std::string::npos;
    });
    // The first command of the next Prepare is the first listing after the first connection's end.
    const auto nextPrepare = std::find_if(restoreEnds, lines.end(),
                                          [&](const std::string& l) { return l.find(prepareBegins) != std::string::npos; });
    ASSERT_NE(restoreEndsAfterDisconnect, lines.end());
    ASSERT_NE(nextPrepare, lines.end());
    EXPECT_LT(restoreEndsAfterDisconnect, nextPrepare);
    h.disconnect();
    EXPECT_EQ(winsim::dumpHostState(h.state()), winsim::dumpHostState(*winsim::sampleHost("laptop")));
}

// What the disconnect route waits for: the IPv6 restore of the last cleanup, to its end. While the
// restore is held the wait gives up at its limit; once the restore has ended the wait returns and
// the host has IPv6 and no IPv6 rule.
TEST(ProtectionTask, CleanupWorkCanBeWaitedFor) {
    ProtectedHost h("laptop", settingsProfiles()[0]);
    EXPECT_TRUE(h.plat->WaitForCleanupWork(0ms));  // no cleanup yet
    ASSERT_TRUE(h.connect());
    auto gate = std::make_shared<std::promise<void>>();
    auto inRestore = std::make_shared<std::promise<void>>();
    h.runner.before(
        [](size_t, const std::string& line) { return line.find("Enable-NetAdapterBinding") != std::string::npos; },
        [inRestore, opened = gate->get_future().share()] {
            inRestore->set_value();
            opened.wait();
        });
    ASSERT_TRUE(h.plat->Cleanup(DisconnectReason::User));
    ASSERT_EQ(inRestore->get_future().wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(h.plat->WaitForCleanupWork(20ms));
    gate->set_value();
    ASSERT_TRUE(h.plat->WaitForCleanupWork(10s));
    EXPECT_EQ(winsim::dumpHostState(h.state()), winsim::dumpHostState(*winsim::sampleHost("laptop")));
}

// A registration must name its own server: Windows checks the server's certificate against the
// template's host, so Google's address with Cloudflare's name fails with fallback off.
TEST(SystemDns, DohTemplateNamesItsServer) {
    const std::pair<const char*, const char*> known[] = {
        {"1.1.1.1", "https://cloudflare-dns.com/dns-query"},
        {"8.8.8.8", "https://dns.google/dns-query"},
        {"2001:4860:4860:0:0:0:0:8888", "https://dns.google/dns-query"},
        {"9.9.9.9", "https://dns.quad9.net/dns-query"},
    };
    for (const auto& [address, tpl] : known) EXPECT_EQ(dohTemplateFor(address), tpl) << address;
    for (const char* other : {"127.0.0.1", "::1", "203.0.113.5", " 1.1.1.1", "dns.google"}) {
        EXPECT_FALSE(dohTemplateFor(other)) << other;
    }
}

}  // namespace
}  // namespace zelk::platform::testing
