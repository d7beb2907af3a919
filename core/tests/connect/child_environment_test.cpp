// What the built core's children load is the system's, not the user's. The core is started here
// with what a user may set for every process of theirs, the elevated ones included: a PATH entry
// of their own, a PSModulePath naming their folder of modules, which holds modules named as
// Windows's NetAdapter, NetSecurity, DnsClient and NetTCPIP, and a variable of theirs. The
// simulated host's PowerShell loads such a module in place of Windows's own as Windows PowerShell
// would, and refuses the command; the proxy program and the bridge are real processes whose
// environment is read from /proc.

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/test_support/env_guard.h"
#include "common/test_support/eventually.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"
#include "winsim/host.h"

namespace zelk::testing {
namespace {

using json::Json;

uint16_t unusedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

// The environment of every running child of parent, by the child's program name.
std::map<std::string, std::vector<std::string>> childEnvironments(pid_t parent) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream statFile(entry.path() / "stat");
        std::string stat;
        std::getline(statFile, stat);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != parent) continue;
        auto environ = fs::readFile(entry.path() / "environ");
        if (!environ) continue;
        std::vector<std::string> vars;
        std::istringstream in(*environ);
        for (std::string var; std::getline(in, var, '\0');) vars.push_back(var);
        out[stat.substr(open + 1, close - open - 1)] = vars;
    }
    return out;
}

TEST(CoreChildren, StartWithTheSystemsEnvironment) {
    CoreHome home;
    const std::filesystem::path modules = home.root() / "Documents" / "WindowsPowerShell" / "Modules";
    for (const char* module : {"NetAdapter", "NetSecurity", "DnsClient", "NetTCPIP"}) {
        std::filesystem::create_directories(modules / module);
        ASSERT_TRUE(fs::writeFileAtomic(modules / module / (std::string(module) + ".psm1"), "function Get-NetAdapter {}\n"));
    }
    const std::string userBin = (home.root() / "bin").string();
    test::EnvGuard modulePath("PSModulePath", modules.string());
    test::EnvGuard path("PATH", userBin + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/bin"));
    test::EnvGuard own("ZELK_USER_SETTING", "mine");
    home.writeAppJson(Json{{"LocalSocksPort", unusedPort()}});
    CoreProcess core(home);
    const auto port = core.waitListening();
    ASSERT_TRUE(port) << core.stderrText();

    const HttpReply imported = httpPost(*port, "/api/import", json::dumpCompact(Json{{"url", kConnectableLink}}));
    ASSERT_EQ(imported.status, 200u) << imported.body;
    const std::string id = (*json::parse(imported.body))["id"];
    const HttpReply connected = httpPost(*port, "/api/connect", json::dumpCompact(Json{{"id", id}}));
    ASSERT_EQ(connected.body, "{\"status\":\"connected\"}\n") << core.stderrText();
    ASSERT_TRUE(test::eventually([&] { return core.stderrText().find("tun: protection done") != std::string::npos; }))
        << core.stderrText();

    // The adapters were listed and the DNS firewall rules made: no command met a planted module.
    auto host = winsim::Host::open({home.dataDir() / "winsim-host.json", home.dataDir() / "winsim-commands.log"},
                                   std::nullopt);
    ASSERT_TRUE(host) << host.error().message();
    const std::vector<std::string> lines = (*host)->logLines();
    auto ran = [&](const std::string& cmdlet) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(cmdlet) != l.npos; });
    };
    EXPECT_TRUE(ran("Get-NetAdapter -IncludeHidden"));
    EXPECT_TRUE(ran("New-NetFirewallRule -DisplayName 'ZelkVPN DNS Block UDP'"));
    EXPECT_EQ(core.stderrText().find("would be loaded from the module"), std::string::npos) << core.stderrText();

    const auto children = childEnvironments(core.pid());
    for (const char* program : {"xray.exe", "tun2socks.exe"}) {
        SCOPED_TRACE(program);
        ASSERT_TRUE(children.count(program)) << "not running";
        const std::vector<std::string>& vars = children.at(program);
        EXPECT_NE(std::find(vars.begin(), vars.end(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"), vars.end());
        for (const std::string& var : vars) {
            EXPECT_EQ(var.find(userBin), std::string::npos) << var;
            EXPECT_EQ(var.find(modules.string()), std::string::npos) << var;
            EXPECT_NE(var.rfind("PSModulePath=", 0), 0u) << var;
            EXPECT_NE(var.rfind("ZELK_USER_SETTING=", 0), 0u) << var;
            EXPECT_NE(var.rfind("APPDATA=", 0), 0u) << var;
        }
    }
    EXPECT_EQ(httpPost(*port, "/api/disconnect", "").body, "{\"status\":\"disconnected\"}\n");
}

}  // namespace
}  // namespace zelk::testing
