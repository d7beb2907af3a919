// The built core and the machine folder: a DataDir naming it (or running through a link, or
// another user's) is refused and the journal kept, so a crash under the kill switch still holds;
// a machine folder planted as a link is made anew (the link's target untouched), one another user
// made (held open or not) is moved aside and made anew, one below a folder a user owns is not
// taken at all, and one that cannot be had refuses a connect with the kill switch on; app.json
// picks no other program than the program folder's own proxy and bridge.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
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

void writeText(const sfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A journal of someone else's: it would hold the network at the next start.
constexpr char kTheirJournal[] = R"({"held":true,"killSwitch":true})";

// name (a path below the open folder dirFd) created or replaced with text, through the descriptor.
void writeAt(int dirFd, const char* name, const std::string& text) {
    const int fd = ::openat(dirFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// root's own folder beside the home's, closed to others, with a file a link may point at.
sfs::path adminFolder(const FilesHome& h) {
    const sfs::path admin = h.home.root() / "admin";
    sfs::create_directories(admin);
    ::chmod(admin.c_str(), 0700);
    writeText(admin / "secret", "root:secret-line\n");
    return admin;
}

// ProgramData's stand-in as the system gives it: root's, and users may add folders to it.
void makeProgramData(const FilesHome& h) {
    const sfs::path programData = h.home.protectedDir().parent_path();
    sfs::create_directories(programData);
    ::chmod(programData.c_str(), 01777);
}

// The immutable flag on a folder (FS_IOC_SETFLAGS): not even root may rename or remove it. Taken
// off again when this ends, so the home can be removed.
struct Immutable {
    explicit Immutable(const sfs::path& p) : path(p) { set = change(true); }
    ~Immutable() {
        if (set) change(false);
    }
    bool change(bool on) const {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    sfs::path path;
    bool set = false;
};

// The private folder the core kept its files in for the run, as its log names it.
sfs::path runFolderOf(const CoreProcess& core) {
    const std::string log = core.stderrText();
    const std::string intro = "kept for this run only, in ";
    const size_t at = log.find(intro);
    if (at == std::string::npos) return {};
    const size_t from = at + intro.size();
    return sfs::path(log.substr(from, log.find(" (removed", from) - from));
}

// A proxy configuration of the user's: a server of theirs, logs in their folder.
std::string theirConfiguration(const sfs::path& machine) { return theirProxyConfiguration(machine, 1080); }

// As the user: what the core has at machine moves away, a folder of theirs takes its place with
// users/0/xray.json, and the configuration is put back whenever anything else replaces it. Runs
// until killed.
void plantAndKeepConfiguration(const sfs::path& machine) {
    std::error_code ec;
    if (sfs::exists(sfs::symlink_status(machine, ec))) sfs::rename(machine, machine.string() + ".cores", ec);
    const sfs::path dir = machine / "users" / "0";
    sfs::create_directories(dir, ec);
    keepPuttingBack(dir, "xray.json", theirConfiguration(machine));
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

// A machine folder another user made that cannot be moved aside (here made immutable, the stand-in
// for a folder a user holds open without delete sharing on Windows): the core runs, but a connect
// with the kill switch on is refused, saying why, and nothing is armed; with the switch off it
// connects. Its files live in a private folder for the run, removed as it ends.
TEST(MachineFolder, WithoutItTheKillSwitchCannotBeArmed) {
    ZELK_SKIP_UNLESS_ROOT("the machine folder is handed to uid 65534");
    FilesHome h;
    makeProgramData(h);
    ASSERT_TRUE(runAsOtherUser([&] { return ::mkdir(h.home.protectedDir().c_str(), 0777) == 0; }));
    const Immutable pinned(h.home.protectedDir());
    if (!pinned.set) GTEST_SKIP() << "this file system keeps no immutable flag";
    h.writeAppJson(Json{{"LocalSocksPort", freePort()}});
    ASSERT_TRUE(h.start()) << h.core->stderrText();
    const std::string started = h.core->stderrText();
    EXPECT_NE(started.find("start: no protected folder for the network journal"), std::string::npos) << started;
    EXPECT_NE(started.find("the core did not make it, and it cannot be moved aside"), std::string::npos) << started;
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
    h.core->stop();
    EXPECT_FALSE(sfs::exists(h.home.protectedDir() / "users"));
    // Its files were kept for that run alone, in a private folder of the temporary folder, gone
    // with the core; the data folder got none.
    const sfs::path runFolder = runFolderOf(*h.core);
    EXPECT_EQ(runFolder.parent_path(), h.home.root()) << h.core->stderrText();
    EXPECT_FALSE(sfs::exists(runFolder));
    EXPECT_FALSE(sfs::exists(h.home.defaultDataDir() / "settings.json"));
}

// ZelkVPN in ProgramData made by another user, with their journal (a hold), settings and links in
// it, and, in the second row, held open by them: the core moves it aside unread and makes its own,
// so the kill switch arms, nothing of theirs is used, and what they write through the folder they
// hold open lands in the moved one.
TEST(MachineFolder, OneAnotherUserMadeIsNeverAdopted) {
    ZELK_SKIP_UNLESS_ROOT("the machine folder is made by uid 65534");
    for (const bool heldOpen : {false, true}) {
        SCOPED_TRACE(heldOpen ? "held open" : "made and left");
        FilesHome h;
        makeProgramData(h);
        const sfs::path machine = h.home.protectedDir();
        const sfs::path admin = adminFolder(h);
        const sfs::path marks = h.home.root() / "marks";
        sfs::create_directories(marks);
        ::chmod(marks.c_str(), 0777);
        ASSERT_TRUE(runAsOtherUser([&] {
            std::error_code ec;
            sfs::create_directories(machine / "users" / "0", ec);
            for (const sfs::path& p : {machine, machine / "users", machine / "users" / "0"}) ::chmod(p.c_str(), 0777);
            writeText(machine / "network-journal.json", kTheirJournal);
            writeText(machine / "users" / "0" / "settings.json", R"({"killSwitchEnabled":false})");
            sfs::create_symlink(admin / "secret", machine / "users" / "0" / "xray.json", ec);
            sfs::create_directory_symlink(admin, machine / "users" / "0" / "logs", ec);
            return !ec;
        }));
        std::optional<OtherUserProcess> holder;
        if (heldOpen) {
            holder.emplace([&] {
                const int fd = ::open(machine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                writeText(marks / "ready", "");
                while (!sfs::exists(marks / "go")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Through the folder held open, not its name.
                writeAt(fd, "network-journal.json", kTheirJournal);
                writeAt(fd, "users/0/xray.json", "theirs");
                writeText(marks / "done", "");
                ::pause();
            });
            ASSERT_TRUE(eventually([&] { return sfs::exists(marks / "ready"); }));
        }
        const auto adminBefore = snapshotOf(admin);
        h.writeAppJson(Json{{"LocalSocksPort", freePort()}});

        ASSERT_TRUE(h.start()) << h.core->stderrText();
        const std::string log = h.core->stderrText();
        EXPECT_NE(log.find("start: the folder " + machine.string() +
                           " belongs to another user (65534): the core did not make it; it was moved aside to " +
                           machine.string() + ".aside-"),
                  std::string::npos)
            << log;
        struct stat st {};
        ASSERT_EQ(::lstat(machine.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_NE(httpGet(h.port, "/api/settings").body.find("\"killSwitchEnabled\":true"), std::string::npos);
        EXPECT_EQ(httpGet(h.port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
        const std::string id = h.importLink();
        ASSERT_EQ(connect(h, id).status, 200u) << h.core->stderrText();
        ASSERT_TRUE(waitLogged(*h.core, "tun: protection done")) << h.core->stderrText();
        if (heldOpen) {
            writeText(marks / "go", "");
            ASSERT_TRUE(eventually([&] { return sfs::exists(marks / "done"); }));
            EXPECT_NE(textOf(machine / "network-journal.json"), kTheirJournal);
            EXPECT_NE(textOf(machine / "users" / "0" / "xray.json"), "theirs");
        }
        EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
        h.core->stop();
        if (holder) holder->stop();
        EXPECT_EQ(snapshotOf(admin), adminBefore);
        EXPECT_NE(textOf(h.home.coreDir() / "logs" / "xray-error.log").find("outbound 127.0.0.1:443"), std::string::npos);
    }
}

// PROGRAMDATA unset: the machine folder lies beside APPDATA, here in a folder the user (uid 65534)
// owns, as any user's home is. It is not taken: the core runs on a private folder of its own (in
// /tmp, since the temporary folder it is given is the user's too), the kill switch is refused, and
// nothing the user plants there leads root anywhere: "programdata" a link to root's folder, or the
// user's own, in which they put a folder with a proxy configuration that a watcher keeps putting
// back after the core started.
TEST(MachineFolder, BesideAUsersFolderNothingRootDoesLeadsThere) {
    ZELK_SKIP_UNLESS_ROOT("the folder above the machine folder is handed to uid 65534");
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "programdata a link to root's folder" : "programdata the user's");
        FilesHome h;
        h.home.unsetProgramData();
        const sfs::path programData = h.home.protectedDir().parent_path();
        const sfs::path admin = adminFolder(h);
        sfs::create_directories(admin / "made");
        h.writeAppJson(Json{{"LocalSocksPort", freePort()}});
        ::chown(h.home.root().c_str(), kOtherUser, kOtherUser);
        ASSERT_TRUE(runAsOtherUser([&] {
            std::error_code ec;
            if (linked) {
                sfs::create_directory_symlink(admin / "made", programData, ec);
            } else {
                sfs::create_directory(programData, ec);
            }
            return !ec;
        }));
        const auto adminBefore = snapshotOf(admin);

        ASSERT_TRUE(h.start()) << h.core->stderrText();
        const std::string started = h.core->stderrText();
        EXPECT_NE(started.find("start: no protected folder for the core's files (the machine folder " +
                               h.home.protectedDir().string() + ": " + h.home.root().string() + " belongs to uid 65534"),
                  std::string::npos)
            << started;
        std::optional<OtherUserProcess> watcher;
        if (!linked) {
            // The core is up: a folder of theirs goes where the core's would be (whatever the core
            // made there moved away), with a configuration put back each time it is replaced.
            watcher.emplace([&] { plantAndKeepConfiguration(h.home.protectedDir()); });
            ASSERT_TRUE(eventually([&] { return sfs::exists(h.home.coreDir() / "xray.json"); }));
        }
        const std::string id = h.importLink();
        EXPECT_EQ(connect(h, id).status, 400u);
        ASSERT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
        ASSERT_TRUE(h.setKillSwitch(false));
        ASSERT_EQ(connect(h, id).status, 200u) << h.core->stderrText();
        const HttpReply logs = httpGet(h.port, "/api/logs?limit=10000");
        EXPECT_NE(logs.body.find("outbound 127.0.0.1:443"), std::string::npos) << logs.body;
        EXPECT_EQ(logs.body.find("203.0.113.66"), std::string::npos) << logs.body;
        EXPECT_EQ(httpPost(h.port, "/api/settings", R"({"dnsProtectionEnabled":false})").status, 200u);
        EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
        h.core->stop();
        if (watcher) watcher->stop();

        EXPECT_EQ(snapshotOf(admin), adminBefore);
        if (!linked) {
            // Root wrote nothing into the user's folder.
            for (const auto& e : sfs::recursive_directory_iterator(programData)) {
                struct stat st {};
                ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, kOtherUser) << e.path();
            }
            EXPECT_EQ(textOf(h.home.coreDir() / "xray.json"), theirConfiguration(h.home.protectedDir()));
        }
        const sfs::path runFolder = runFolderOf(*h.core);
        EXPECT_EQ(runFolder.parent_path(), sfs::path("/tmp")) << h.core->stderrText();
        EXPECT_FALSE(sfs::exists(runFolder));
    }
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
