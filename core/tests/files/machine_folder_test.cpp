// The built core and the machine folder: a DataDir naming it (or running through a link, or
// another user's) is refused and the journal kept, so a crash under the kill switch still holds;
// a machine folder planted as a link is made anew (the link's target untouched), and one that
// cannot be had refuses a connect with the kill switch on; app.json picks no other program than
// the program folder's own proxy and bridge.

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/test_support/eventually.h"
#include "core/tests/files/files_fixture.h"
#include "core/tests/support/http_client.h"
#include "common/test_support/root_only.h"

namespace zelk::testing {
namespace {

namespace sfs = std::filesystem;
using json::Json;
using test::eventually;

bool held(const CoreHome& home) {
    auto text = fs::readFile(home.journal());
    if (!text) return false;
    auto j = json::parse(*text);
    return j && (*j)["held"] == true;
}

HttpReply connect(const FilesHome& h, const std::string& id) {
    return httpPost(h.port, "/api/connect", json::dumpCompact(Json{{"id", id}}));
}

// Connected with the kill switch on, the core crashes (SIGKILL); the next start holds the network
// from the journal it finds in the machine folder.
void crashUnderTheKillSwitchHolds(FilesHome& h) {
    const std::string id = h.importLink();
    ASSERT_TRUE(h.setKillSwitch(true));
    ASSERT_EQ(connect(h, id).status, 200u) << h.core->stderrText();
    ASSERT_TRUE(waitLogged(*h.core, "tun: protection done")) << h.core->stderrText();
    h.core->kill();
    const auto host = h.host();
    ASSERT_TRUE(eventually([&] { return !winsim::findAdapter(*host->snapshot(), "ZelkVPN"); }));
    ASSERT_TRUE(h.start()) << h.core->stderrText();
    EXPECT_NE(h.core->stderrText().find("tun: the core ended while connected with the kill switch on; it holds the network"),
              std::string::npos)
        << h.core->stderrText();
    EXPECT_TRUE(held(h.home));
    EXPECT_EQ(httpGet(h.port, "/api/status").body, "{\"state\":\"disconnected\",\"killSwitchHold\":true}\n");
    // The user's disconnect lets it go.
    EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
    EXPECT_FALSE(held(h.home));
}

// DataDir naming the machine folder is refused: the journal there is the core's, never a data
// folder's stale one, and a crash under the kill switch is held at the next start.
TEST(MachineFolder, DataDirNamingItKeepsTheJournal) {
    FilesHome h;
    h.writeAppJson(Json{{"LocalSocksPort", freePort()}, {"DataDir", h.home.protectedDir().string()}});
    ASSERT_TRUE(h.start()) << h.core->stderrText();
    EXPECT_NE(h.core->stderrText().find("config: DataDir \"" + h.home.protectedDir().string() +
                                        "\" ignored: it lies in the machine folder"),
              std::string::npos)
        << h.core->stderrText();
    crashUnderTheKillSwitchHolds(h);
    EXPECT_EQ(h.core->stderrText().find("removed unread"), std::string::npos) << h.core->stderrText();
}

// A DataDir through a link, or in another user's folder, is refused with a log line: nothing is
// made, moved or removed there.
TEST(MachineFolder, DataDirThroughALinkOrOfAnotherUserIsRefused) {
    struct Case {
        const char* name;
        bool otherUsers;
        const char* why;
    };
    const Case cases[] = {
        {"through a link", false, "it runs through a link"},
        {"another user's", true, "belongs to another user (65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherUsers && ::geteuid() != 0) {
            // Handing the folder to another user needs root: the row is left out, unless root is
            // required here.
            EXPECT_FALSE(test::rootRequired())
                << "needs root (ZELK_REQUIRE_ROOT is set): the row hands the folder to uid 65534";
            continue;
        }
        FilesHome h;
        const sfs::path real = h.home.root() / "real";
        sfs::create_directories(real / "data");
        std::ofstream(real / "data" / "network-journal.json") << "{}";
        std::ofstream(real / "data" / "settings.json") << R"({"killSwitchEnabled":false})";
        sfs::path dataDir = real / "data";
        if (c.otherUsers) {
            ::chown((real / "data").c_str(), kOtherUser, kOtherUser);
        } else {
            sfs::create_directory_symlink(real, h.home.root() / "linked");
            dataDir = h.home.root() / "linked" / "data";
        }
        const auto before = snapshotOf(real);
        h.writeAppJson(Json{{"DataDir", dataDir.string()}});
        ASSERT_TRUE(h.start()) << h.core->stderrText();
        (void)h.importLink();
        h.core->stop();
        const std::string log = h.core->stderrText();
        const size_t line = log.find("config: DataDir \"" + dataDir.string() + "\" ignored: ");
        ASSERT_NE(line, std::string::npos) << log;
        EXPECT_NE(log.find(c.why, line), std::string::npos) << log;
        EXPECT_EQ(snapshotOf(real), before);
    }
}

// ZelkVPN in ProgramData planted as a link by a user: the link is removed (its target left as it
// was) and the folder made anew, and the journal in it carries a crash's hold over.
TEST(MachineFolder, PlantedAsALinkItIsMadeAnew) {
    FilesHome h;
    const sfs::path elsewhere = h.home.root() / "elsewhere";
    sfs::create_directories(elsewhere / "users");
    std::ofstream(elsewhere / "keep") << "the link's target";
    std::ofstream(elsewhere / "network-journal.json") << R"({"held":true})";
    sfs::create_directories(h.home.protectedDir().parent_path());
    sfs::create_directory_symlink(elsewhere, h.home.protectedDir());
    const auto before = snapshotOf(elsewhere);
    h.writeAppJson(Json{{"LocalSocksPort", freePort()}});
    ASSERT_TRUE(h.start()) << h.core->stderrText();
    EXPECT_TRUE(sfs::is_directory(sfs::symlink_status(h.home.protectedDir())));
    EXPECT_NE(h.core->stderrText().find(h.home.protectedDir().string() + " was a link"), std::string::npos)
        << h.core->stderrText();
    crashUnderTheKillSwitchHolds(h);
    EXPECT_EQ(snapshotOf(elsewhere), before);
}

// A machine folder that cannot be had (here another user's): the core runs, but a connect with the
// kill switch on is refused, saying why, and nothing is armed; with the switch off it connects.
TEST(MachineFolder, WithoutItTheKillSwitchCannotBeArmed) {
    ZELK_SKIP_UNLESS_ROOT("the machine folder is handed to uid 65534");
    FilesHome h;
    sfs::create_directories(h.home.protectedDir());
    ::chown(h.home.protectedDir().c_str(), kOtherUser, kOtherUser);
    h.writeAppJson(Json{{"LocalSocksPort", freePort()}});
    ASSERT_TRUE(h.start()) << h.core->stderrText();
    EXPECT_NE(h.core->stderrText().find("start: no protected folder for the network journal"), std::string::npos)
        << h.core->stderrText();
    const std::string id = h.importLink();
    const HttpReply refused = connect(h, id);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_NE(refused.body.find("the network journal has no protected folder"), std::string::npos) << refused.body;
    EXPECT_EQ(httpGet(h.port, "/api/status").body, "{\"state\":\"failed\"}\n");
    EXPECT_FALSE(winsim::findAdapter(*h.host()->snapshot(), "ZelkVPN"));
    ASSERT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);

    ASSERT_TRUE(h.setKillSwitch(false));
    EXPECT_EQ(connect(h, id).status, 200u) << h.core->stderrText();
    EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
    EXPECT_FALSE(sfs::exists(h.home.protectedDir() / "users"));
    // Its files were kept for that run alone, in a private folder of the temporary folder; the
    // data folder got none.
    EXPECT_NE(h.core->stderrText().find("settings, profiles and logs are kept for this run only, in " +
                                        (h.home.root() / "zelkvpn-core-").string()),
              std::string::npos)
        << h.core->stderrText();
    EXPECT_FALSE(sfs::exists(h.home.defaultDataDir() / "settings.json"));
}

// XrayPath and Tun2SocksPath naming another program of the program folder (the updater) are
// ignored with a log line: the connect runs the folder's own bin/xray.exe.
TEST(MachineFolder, AppJsonPicksNoOtherProgram) {
    FilesHome h;
    const std::string updater = (sfs::path(std::getenv("ZELK_BIN_DIR")) / "zelk-updater.exe").string();
    h.writeAppJson(Json{{"LocalSocksPort", freePort()}, {"XrayPath", updater}, {"Tun2SocksPath", updater}});
    ASSERT_TRUE(h.start()) << h.core->stderrText();
    const std::string log = h.core->stderrText();
    EXPECT_NE(log.find("config: XrayPath \"" + updater + "\" ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("config: Tun2SocksPath \"" + updater + "\" ignored"), std::string::npos) << log;
    ASSERT_TRUE(h.setKillSwitch(false));
    EXPECT_EQ(connect(h, h.importLink()).status, 200u) << h.core->stderrText();
    EXPECT_NE(textOf(h.home.coreDir() / "logs" / "xray-error.log").find("outbound 127.0.0.1:443"), std::string::npos);
    EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
}

}  // namespace
}  // namespace zelk::testing
