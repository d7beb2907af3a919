#include "winsim/tests/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "common/proc/posix/posix_command_runner.h"
#include "common/test_support/eventually.h"

extern char** environ;

namespace zelk::winsim {
namespace {

using namespace std::chrono_literals;
using testing::golden;
using testing::run;

std::filesystem::path binDir() {
    const char* d = std::getenv("ZELK_BIN_DIR");
    return d ? d : "bin";
}

// A child process with extra environment; its output goes to a file.
struct Child {
    pid_t pid = 0;
    std::filesystem::path out;

    int wait() {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void start(Child& c, const std::filesystem::path& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env, const std::filesystem::path& out) {
    std::vector<std::string> envStore = env;
    for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argStore{program.string()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&c.pid, program.c_str(), &fa, nullptr, argv.data(), envp.data()), 0) << program;
    posix_spawn_file_actions_destroy(&fa);
    c.out = out;
}

struct StandIns : ::testing::Test {
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "winsim-standins-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        files = {dir / "host.json", dir / "commands.log"};
        host = *Host::open(files, sampleHost("laptop"));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void startBridge(Child& c, const std::string& name) {
        start(c, binDir() / "bin" / "tun2socks.exe",
              {"-device", "tun://" + name, "-proxy", "socks5://127.0.0.1:10808", "-loglevel", "error"},
              {std::string(kStateEnv) + "=" + files.state.string()}, dir / "tun2socks.out");
    }

    // Polls the host's interface table until pred holds.
    bool waitFor(const std::function<bool(const std::string&)>& pred) {
        return test::eventually([&] {
            return pred(run(*host, "netsh", {"interface", "ipv4", "show", "interfaces"}).output);
        });
    }

    static bool lists(const std::string& table, const std::string& name) {
        return table.find("connected     " + name + "\r\n") != std::string::npos;
    }

    std::filesystem::path dir;
    HostFiles files;
    std::shared_ptr<Host> host;
};

TEST_F(StandIns, BridgeRegistersItsAdapterAndTakesItAway) {
    Child c;
    startBridge(c, "ZelkVPN");
    ASSERT_TRUE(waitFor([](const std::string& t) { return lists(t, "ZelkVPN"); }));
    const Adapter a = *findAdapter(*host->snapshot(), "ZelkVPN");
    EXPECT_EQ(a.description, "Wintun Userspace Tunnel");
    EXPECT_GT(a.index, 12u);
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_EQ(findAdapter(*host->snapshot(), "ZelkVPN"), nullptr);

    // Killed outright, it cannot clean up; the host notices that its owner is gone.
    Child hard;
    startBridge(hard, "ZelkVPN");
    ASSERT_TRUE(waitFor([](const std::string& t) { return lists(t, "ZelkVPN"); }));
    kill(hard.pid, SIGKILL);
    hard.wait();
    EXPECT_EQ(findAdapter(*host->snapshot(), "ZelkVPN"), nullptr);
}

// Each bridge makes a new Wintun device: a GUID of its own (even under an index handed out
// again), with the device named after it. With keepAdapter the device outlives the bridge,
// however the bridge ends.
TEST_F(StandIns, BridgeAdaptersHaveAnIdentityOfTheirOwn) {
    Fault keeps;
    keeps.shape = "tun2socks";
    keeps.params = {{"keepAdapter", true}};
    std::vector<std::string> guids;
    for (const int sig : {SIGTERM, SIGKILL}) {
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(std::string(keep ? "keeps its adapter, " : "") + (sig == SIGKILL ? "killed" : "told to end"));
            ASSERT_TRUE(host->setFaults(keep ? std::vector<Fault>{keeps} : std::vector<Fault>{}));
            Child c;
            startBridge(c, "ZelkVPN");
            ASSERT_TRUE(waitFor([](const std::string& t) { return lists(t, "ZelkVPN"); }));
            const Adapter a = *findAdapter(*host->snapshot(), "ZelkVPN");
            EXPECT_EQ(a.interfaceGuid.size(), 38u);
            EXPECT_EQ(a.pnpDeviceId, "SWD\\Wintun\\" + a.interfaceGuid);
            EXPECT_EQ(std::count(guids.begin(), guids.end(), a.interfaceGuid), 0);
            guids.push_back(a.interfaceGuid);
            kill(c.pid, sig);
            c.wait();
            const HostState after = *host->snapshot();
            if (!keep) {
                EXPECT_EQ(findAdapter(after, "ZelkVPN"), nullptr);
                continue;
            }
            ASSERT_NE(findAdapter(after, "ZelkVPN"), nullptr);
            EXPECT_EQ(findAdapter(after, "ZelkVPN")->interfaceGuid, a.interfaceGuid);
            ASSERT_TRUE(host->transact([&](HostState& h, SimState&) { removeAdapter(h, a.index); }));
        }
    }
    // Not simulated: fails loudly.
    Fault late = keeps;
    late.params["mode"] = "afterLookups";
    ASSERT_TRUE(host->setFaults({late}));
    Child c;
    startBridge(c, "ZelkVPN");
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(*fs::readFile(c.out), "fatal: winsim: keepAdapter with afterLookups is not simulated\n");
}

TEST_F(StandIns, BridgeModesComeFromTheFaultTable) {
    Fault late;
    late.shape = "tun2socks";
    late.nth = 1;
    late.params = {{"mode", "afterLookups"}, {"lookups", 3}};
    Fault longer;
    longer.shape = "tun2socks";
    longer.nth = 2;
    longer.params = {{"mode", "longerName"}};
    Fault dies;
    dies.shape = "tun2socks";
    dies.nth = 3;
    dies.exitCode = 1;
    dies.output = "fatal: create device: Access is denied.\n";
    Fault never;
    never.shape = "tun2socks";
    never.nth = 4;
    never.params = {{"mode", "never"}};
    ASSERT_TRUE(host->setFaults({late, longer, dies, never}));

    Child first;
    startBridge(first, "ZelkVPN");
    int misses = 0;
    ASSERT_TRUE(waitFor([&](const std::string& t) {
        const bool listed = lists(t, "ZelkVPN");
        misses += !listed;
        return listed;
    }));
    EXPECT_GE(misses, 3);
    kill(first.pid, SIGTERM);
    first.wait();

    Child second;
    startBridge(second, "ZelkVPN");
    ASSERT_TRUE(waitFor([](const std::string& t) { return lists(t, "ZelkVPN 1"); }));
    kill(second.pid, SIGTERM);
    second.wait();

    Child third;
    startBridge(third, "ZelkVPN");
    EXPECT_EQ(third.wait(), 1);
    EXPECT_EQ(*fs::readFile(third.out), "fatal: create device: Access is denied.\n");

    Child fourth;
    startBridge(fourth, "ZelkVPN");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(findAdapter(*host->snapshot(), "ZelkVPN"), nullptr);
    EXPECT_EQ(waitpid(fourth.pid, nullptr, WNOHANG), 0);  // still running, adapter or not
}

// Windows hands out "<name> 2" while an adapter of the wanted name still exists.
TEST_F(StandIns, BridgeGetsALongerNameWhenTheNameIsTaken) {
    ASSERT_TRUE(host->transact([](HostState& s, SimState&) {
        Adapter ghost;
        ghost.name = "ZelkVPN";
        ghost.index = 60;
        ghost.status = "Not Present";
        ghost.hidden = true;
        s.adapters.push_back(ghost);
    }));
    Child c;
    startBridge(c, "ZelkVPN");
    ASSERT_TRUE(waitFor([](const std::string& t) { return lists(t, "ZelkVPN 2"); }));
}

TEST_F(StandIns, BridgeRefusesBadCommandLines) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-device", "ZelkVPN", "-proxy", "socks5://127.0.0.1:1", "-loglevel", "error"},
             {"-device", "tun://ZelkVPN", "-proxy", "127.0.0.1:1"},
             {"-device", "tun://ZelkVPN", "-tunnel", "x"}}) {
        Child c;
        start(c, binDir() / "bin" / "tun2socks.exe", args, {std::string(kStateEnv) + "=" + files.state.string()},
              dir / "bad.out");
        EXPECT_NE(c.wait(), 0) << args[1];
    }
}

uint16_t freePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST_F(StandIns, ProxyListensOnItsSocksInbound) {
    const uint16_t port = freePort();
    const auto config = dir / "xray.json";
    ASSERT_TRUE(fs::writeFileAtomic(config, R"({"log":{"error":")" + (dir / "xray-error.log").string() +
                                                R"("},"inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":)" +
                                                std::to_string(port) + R"(,"protocol":"socks"}],"outbounds":[]})"));
    Child c;
    start(c, binDir() / "bin" / "xray.exe", {"run", "-c", config.string()}, {}, dir / "xray.out");
    int fd = -1;
    for (int k = 0; k < 250 && fd < 0; ++k) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_GE(fd, 0);
    const unsigned char hello[] = {5, 1, 0};
    ASSERT_EQ(send(fd, hello, sizeof hello, 0), 3);
    unsigned char reply[2] = {};
    ASSERT_EQ(recv(fd, reply, 2, MSG_WAITALL), 2);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0);
    close(fd);
    kill(c.pid, SIGTERM);
    EXPECT_EQ(c.wait(), 0);
    EXPECT_NE(fs::readFile(dir / "xray-error.log")->find("started"), std::string::npos);

    ASSERT_TRUE(fs::writeFileAtomic(config, R"({"inbounds":[{"protocol":"vless","port":1}]})"));
    Child bad;
    start(bad, binDir() / "bin" / "xray.exe", {"run", "-c", config.string()}, {}, dir / "bad.out");
    EXPECT_EQ(bad.wait(), 23);
    EXPECT_NE(fs::readFile(bad.out)->find("Failed to start"), std::string::npos);
}

TEST(WinsimCli, PrintsTheLaptopTables) {
    proc::PosixCommandRunner runner;
    const auto cli = (binDir() / "winsim").string();
    auto t = runner.run(cli, {"--host", "laptop", "--", "netsh", "interface", "ipv4", "show", "interfaces"}, 10s);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->exitCode, 0);
    EXPECT_EQ(t->output, golden("laptop-netsh-show-interfaces.txt"));
    auto r = runner.run(cli, {"--host", "laptop", "--", "route", "print", "-4"}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, golden("laptop-route-print-4.txt"));
    auto bad = runner.run(cli, {"--host", "laptop", "--", "netsh", "interface", "ipv9", "show", "interfaces"}, 10s);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->exitCode, 1);
}

// --where answers for any protocol, an IPv6 destination and a local port.
TEST(WinsimCli, WhereAPacketGoes) {
    proc::PosixCommandRunner runner;
    const auto cli = (binDir() / "winsim").string();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"203.0.113.9/gre"}, "Ethernet via 10.20.0.1\n"},
        {{"203.0.113.9/esp"}, "Ethernet via 10.20.0.1\n"},
        {{"203.0.113.9/41"}, "Ethernet via 10.20.0.1\n"},
        {{"13.69.239.72:443"}, "blocked by \"Block Telemetry Upload\" (Ethernet via 10.20.0.1)\n"},
        {{"10.20.0.1:67/udp", "--from-port", "68"}, "Ethernet on-link\n"},
        {{"[2001:db8::1]:443/tcp"}, "Ethernet (IPv6)\n"},
        {{"2001:db8::1/icmpv6"}, "Ethernet (IPv6)\n"},
    };
    for (const auto& [where, path] : cases) {
        std::vector<std::string> args{"--host", "laptop", "--where"};
        args.insert(args.end(), where.begin(), where.end());
        auto r = runner.run(cli, args, 10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exitCode, 0) << where[0] << ": " << r->output;
        EXPECT_EQ(r->output, path) << where[0];
    }
    for (const char* bad : {"203.0.113.9/sctp", "203.0.113.9/256", "[2001:db8::1:443", "203.0.113.9:70000"}) {
        auto r = runner.run(cli, {"--host", "laptop", "--where", bad}, 10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->exitCode, 2) << bad;
    }
}

}  // namespace
}  // namespace zelk::winsim
