#include "winsim/tests/support.h"

#include "common/base/strings.h"

#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/test_support/env_guard.h"
#include "winsim/runner.h"

extern char** environ;

namespace zelk::winsim {
namespace {

using namespace std::chrono_literals;
using testing::run;

std::filesystem::path tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "winsim-test-XXXXXX").string();
    return mkdtemp(tmpl.data());
}

struct SharedHost : ::testing::Test {
    void SetUp() override {
        dir = tempDir();
        files = {dir / "host.json", dir / "commands.log"};
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::shared_ptr<Host> open() { return *Host::open(files, sampleHost("laptop")); }

    std::filesystem::path dir;
    HostFiles files;
};

TEST_F(SharedHost, ProcessesSeeOneHost) {
    EXPECT_FALSE(Host::open(files, std::nullopt));
    auto a = open();
    auto b = *Host::open(files, std::nullopt);
    // Two writers at once: the lock keeps every change.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Host& h = t % 2 ? *a : *b;
            for (int k = 0; k < 10; ++k) {
                const std::string dest = "203.0." + std::to_string(t) + "." + std::to_string(k);
                EXPECT_EQ(run(h, "route", {"ADD", dest, "MASK", "255.255.255.255", "10.20.0.1"}).output, " OK!\r\n");
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(b->snapshot()->routes.size(), 40u);
    EXPECT_EQ(a->logLines().size(), 40u);
    auto text = fs::readFile(files.state);
    ASSERT_TRUE(text);
    EXPECT_TRUE(parseHostState(*text));
}

// Tracing keeps the host after every change any sharing process makes, from the state it was
// turned on in; reads and the simulator's own bookkeeping add nothing; turned off, it is dropped.
TEST_F(SharedHost, TraceKeepsEveryStateTheHostPassesThrough) {
    auto a = open();
    auto b = open();
    ASSERT_TRUE(a->setTracing(true));
    ASSERT_EQ(testing::ps(*b, "Set-NetFirewallProfile -Profile Public -DefaultOutboundAction Block").exitCode, 0);
    ASSERT_EQ(testing::ps(*a, "Get-NetFirewallProfile -Profile Public").exitCode, 0);
    ASSERT_TRUE(b->setFaults({}));
    ASSERT_EQ(testing::ps(*a, "Set-NetFirewallProfile -Profile Public -DefaultOutboundAction Allow").exitCode, 0);
    const auto states = b->tracedStates();
    ASSERT_TRUE(states) << states.error().message();
    ASSERT_EQ(states->size(), 3u);
    EXPECT_EQ((*states)[0].firewallProfiles[2].defaultOutboundAction, "NotConfigured");
    EXPECT_EQ((*states)[1].firewallProfiles[2].defaultOutboundAction, "Block");
    EXPECT_EQ((*states)[2].firewallProfiles[2].defaultOutboundAction, "Allow");
    ASSERT_TRUE(a->setTracing(false));
    ASSERT_EQ(testing::ps(*a, "Set-NetFirewallProfile -Profile Public -DefaultOutboundAction Block").exitCode, 0);
    EXPECT_TRUE(b->tracedStates()->empty());

    auto mem = Host::inMemory(*sampleHost("wired"));
    ASSERT_TRUE(mem->setTracing(true));
    ASSERT_EQ(testing::ps(*mem, "Set-NetFirewallProfile -Profile Domain -Enabled False").exitCode, 0);
    EXPECT_EQ(mem->tracedStates()->size(), 2u);
}

TEST_F(SharedHost, LogsEachCommandAsWindowsSeesIt) {
    auto h = open();
    run(*h, "netsh", {"interface", "ip", "set", "address", "name=\"Wi-Fi 2\"", "static", "10.0.0.2", "255.255.255.0"});
    run(*h, "powershell", {"-NoProfile", "-Command", "a\nb \"q\""});
    run(*h, "route", {"print", "-4"});
    EXPECT_EQ(h->logLines(),
              (std::vector<std::string>{"netsh interface ip set address name=\"Wi-Fi 2\" static 10.0.0.2 255.255.255.0",
                                        "powershell -NoProfile -Command \"a\\nb \\\"q\\\"\"", "route print -4"}));
}

TEST_F(SharedHost, FaultTableFailsDelaysAndRewrites) {
    auto h = open();
    Fault second;
    second.shape = "route add";
    second.nth = 2;
    second.exitCode = 1;
    second.output = "The route addition failed: The network location cannot be reached.\r\n";
    Fault odd;
    odd.shape = "netsh interface ipv4 show interfaces";
    odd.output = "\r\nIdx  Met  MTU  State  Name\r\n";
    Fault slow;
    slow.shape = "powershell Set-NetIPInterface";
    slow.match = "'Wi-Fi'";
    slow.delayMs = 300;
    ASSERT_TRUE(h->setFaults({second, odd, slow}));

    auto add = [&](const char* dest) { return run(*h, "route", {"ADD", dest, "MASK", "255.255.255.255", "10.20.0.1"}); };
    EXPECT_EQ(add("203.0.113.1").output, " OK!\r\n");
    const auto failed = add("203.0.113.2");
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ(failed.output, *second.output);
    EXPECT_EQ(add("203.0.113.3").output, " OK!\r\n");
    EXPECT_EQ(h->snapshot()->routes.size(), 2u);  // the failed one changed nothing

    EXPECT_EQ(run(*h, "netsh", {"interface", "ipv4", "show", "interfaces"}).output, *odd.output);

    const std::vector<std::string> mtu{"-NoProfile", "-NonInteractive", "-Command",
                                       "Set-NetIPInterface -InterfaceAlias 'Wi-Fi' -NlMtuBytes 1400 -ErrorAction Stop"};
    auto late = h->run("powershell", mtu, 100ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code(), proc::kTimedOut);
    EXPECT_EQ(findAdapter(*h->snapshot(), "Wi-Fi")->mtu, 1500u);
    const auto start = std::chrono::steady_clock::now();
    auto ok = h->run("powershell", mtu, 5s);
    ASSERT_TRUE(ok);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(findAdapter(*h->snapshot(), "Wi-Fi")->mtu, 1400u);
}

// A shape names what a command does, never the values it does it with, so one fault entry
// covers every adapter name.
TEST(CommandShape, WordsThatSelectTheCommandOnly) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
        {{"netsh", "interface", "set", "interface", "name=ZelkVPN 1", "newname=ZelkVPN"}, "netsh interface set interface"},
        {{"netsh", "interface", "ip", "set", "address", "name=Wi-Fi", "dhcp"}, "netsh interface ipv4 set address"},
        {{"netsh", "interface", "ip", "set", "dnsservers", "name=Wi-Fi", "static", "1.1.1.1"},
         "netsh interface ipv4 set dns"},
        {{"netsh", "advfirewall", "firewall", "show", "rule", "name=all"}, "netsh advfirewall firewall show rule"},
        {{"netsh", "wlan", "show", "profile=home"}, "netsh wlan show"},
        {{"C:\\Windows\\System32\\ROUTE.EXE", "-4", "ADD", "1.2.3.4", "MASK", "255.255.255.255", "10.0.0.1"}, "route add"},
        {{"powershell", "-NoProfile", "-Command", "$s = Get-DnsClientDohServerAddress -ServerAddress '1.1.1.1'"},
         "powershell Get-DnsClientDohServerAddress"},
    };
    for (const auto& [cmd, shape] : rows) {
        EXPECT_EQ(commandShape(cmd[0], {cmd.begin() + 1, cmd.end()}), shape) << join(cmd, " ");
    }
}

TEST_F(SharedHost, FaultTableReadsFromJson) {
    auto parsed = faultsFromJson(*json::parse(
        R"([{"shape":"tun2socks","params":{"mode":"afterLookups","lookups":2}},{"shape":"route add","nth":1,"exitCode":5,"output":"x"}])"));
    ASSERT_TRUE(parsed) << parsed.error().message();
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].params.value("lookups", 0), 2);
    EXPECT_EQ((*parsed)[1].exitCode, 5);
    EXPECT_FALSE(faultsFromJson(*json::parse(R"([{"nth":1}])")));
}

pid_t spawnSleeper() {
    pid_t pid = 0;
    const char* argv[] = {"sleep", "30", nullptr};
    posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
    return pid;
}

// An adapter owned by a process goes away with it, routes included, even when the process
// could not clean up (killed outright).
TEST_F(SharedHost, AdaptersOfEndedProcessesVanish) {
    auto h = open();
    const pid_t child = spawnSleeper();
    ASSERT_GT(child, 0);
    const auto started = processStartTime(child);
    ASSERT_TRUE(started);
    ASSERT_TRUE(h->transact([&](HostState& s, SimState& sim) {
        Adapter a;
        a.name = "ZelkVPN";
        a.index = 50;
        a.dhcp = false;
        a.address = "172.19.0.1";
        a.mask = "255.255.255.0";
        s.adapters.push_back(a);
        sim.owners.push_back({50, child, *started});
    }));
    // The adapter and its owner are saved by one write, in one file: no process ended between
    // two writes can leave an adapter that nobody owns.
    {
        auto text = fs::readFile(files.state);
        ASSERT_TRUE(text);
        auto j = json::parse(*text);
        ASSERT_TRUE(j);
        ASSERT_NE(findAdapter(*hostStateFromJson(*j), "ZelkVPN"), nullptr);
        auto sim = simStateFromJson((*j)["simulator"]);
        ASSERT_TRUE(sim);
        ASSERT_EQ(sim->owners.size(), 1u);
        EXPECT_EQ(sim->owners[0].pid, child);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"host.json", "host.json.lock"}));
    }
    EXPECT_EQ(run(*h, "route", {"ADD", "0.0.0.0", "MASK", "128.0.0.0", "172.19.0.1", "IF", "50"}).output, " OK!\r\n");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const HostState s = *h->snapshot();
    EXPECT_EQ(findAdapter(s, "ZelkVPN"), nullptr);
    EXPECT_TRUE(s.routes.empty());
}

TEST_F(SharedHost, PendingAdapterAppearsAfterItsLookups) {
    auto h = open();
    ASSERT_TRUE(h->transact([&](HostState&, SimState& sim) {
        Adapter a;
        a.name = "ZelkVPN";
        sim.pending.push_back({a, 2, static_cast<int>(getpid()), *processStartTime(getpid())});
    }));
    auto lookup = [&] { return run(*h, "netsh", {"interface", "ipv4", "show", "interfaces"}).output; };
    EXPECT_EQ(lookup().find("ZelkVPN"), std::string::npos);
    EXPECT_EQ(lookup().find("ZelkVPN"), std::string::npos);
    EXPECT_NE(lookup().find("  connected     ZelkVPN\r\n"), std::string::npos);
}

TEST(SimulatedRunner, ServesAsTheCommandRunner) {
    SimulatedCommandRunner runner(testing::sample("laptop"));
    proc::CommandRunner& r = runner;
    auto out = r.run("netsh", {"interface", "ipv4", "show", "interfaces"}, 5s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->output, testing::golden("laptop-netsh-show-interfaces.txt"));
}

// PowerShell loads a cmdlet it has not loaded yet from the first PSModulePath folder that holds
// a module of that name, so a module folder of the user's listed there runs in place of Windows's
// own. The simulated PowerShell refuses such a command. Windows's own folders (which do not exist
// here), folders without such a module and the cmdlets of PowerShell's core are not affected.
TEST(SimulatedPowerShell, ACmdletFromSomeoneElsesModuleFolderFails) {
    const std::filesystem::path dir = tempDir();
    std::filesystem::create_directories(dir / "NetAdapter");
    const std::string planted = (dir / "NetAdapter").string();
    const std::string windows =
        "C:\\Program Files\\WindowsPowerShell\\Modules;C:\\WINDOWS\\system32\\WindowsPowerShell\\v1.0\\Modules";
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string script;
        int exitCode;
        std::string says;  // "" for no error
    };
    const Case cases[] = {
        {"no PSModulePath", {}, "Get-NetAdapter | Out-Null", 0, ""},
        {"Windows's own folders", {"PSModulePath=" + windows}, "Get-NetAdapter | Out-Null", 0, ""},
        {"a module folder of the user's",
         {"PSModulePath=" + dir.string() + ";" + windows},
         "Get-NetAdapter",
         1,
         "winsim: Get-NetAdapter would be loaded from the module " + planted + ", not from Windows's own NetAdapter"},
        {"the name in another case",
         {"HOME=/root", "psmodulepath=" + dir.string()},
         "Get-NetAdapterBinding",
         1,
         "would be loaded from the module " + planted},
        {"another module's cmdlet", {"PSModulePath=" + dir.string()}, "Get-NetFirewallRule | Out-Null", 0, ""},
        {"a cmdlet of the core", {"PSModulePath=" + dir.string()}, "1 | Where-Object { $_ } | Out-Null", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = testing::sample("laptop");
        auto r = host->run("powershell", {"-NoProfile", "-NonInteractive", "-Command", c.script}, 5s, c.environment);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->exitCode, c.exitCode) << r->output;
        if (!c.says.empty()) {
            EXPECT_NE(r->output.find(c.says), std::string::npos) << r->output;
        }
    }

    // The runner the core uses here gives its tools the system's environment, whatever this
    // process carries.
    test::EnvGuard modules("PSModulePath", dir.string());
    SimulatedCommandRunner runner(testing::sample("laptop"));
    auto r = runner.run("powershell", {"-NoProfile", "-NonInteractive", "-Command", "Get-NetAdapter | Out-Null"}, 5s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, 0) << r->output;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::winsim
