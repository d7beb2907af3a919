#include <gtest/gtest.h>

#include <cstdlib>

#include "common/fs/files.h"
#include "core/platform/host.h"
#include "core/platform/windows/netcmd.h"
#include "winsim/host.h"

namespace zelk::platform {
namespace {

// The build for this machine: a fresh data folder gets the laptop host, its log, and the
// variables through which the core's children find the same host.
TEST(HostServices, StartTheSimulatedHostInTheDataFolder) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "core-host-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    unsetenv(winsim::kStateEnv);
    unsetenv(winsim::kLogEnv);
    auto services = openHostServices(dir);
    ASSERT_TRUE(services) << services.error().message();
    EXPECT_EQ(*defaultGatewayIPv4(*services->commands), "10.20.0.1");
    EXPECT_TRUE(fs::fileExists(dir / "winsim-host.json"));
    EXPECT_EQ(*fs::readFile(dir / "winsim-commands.log"), "route print -4\n");
    EXPECT_EQ(std::string(std::getenv(winsim::kStateEnv)), (dir / "winsim-host.json").string());
    EXPECT_EQ(std::string(std::getenv(winsim::kLogEnv)), (dir / "winsim-commands.log").string());
    const auto row = services->counters->row(12);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->alias, "Wi-Fi");
    EXPECT_FALSE(services->counters->row(99));
    std::filesystem::remove_all(dir);
}

// A data folder reached through a link (a user's name for a folder that is not theirs) holds no
// file of the simulated host: nothing is made through it.
TEST(HostServices, MakeNothingThroughALinkedDataFolder) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "core-host-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    std::filesystem::create_directory(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "data");
    unsetenv(winsim::kStateEnv);
    unsetenv(winsim::kLogEnv);
    EXPECT_FALSE(openHostServices(dir / "data" / "ZelkVPN"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::platform
