// The built core against a data folder that another user (uid 65534) owns and fills: links there
// lead it nowhere, a proxy configuration swapped there is never what the proxy program runs, and
// the settings and profiles of earlier versions move into the core's own folder once, plain files
// only.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <map>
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

void writeText(const sfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// root's own folder beside the home's, closed to others, with files a link may point at.
sfs::path adminFolder(const FilesHome& h) {
    const sfs::path admin = h.home.root() / "admin";
    sfs::create_directories(admin);
    ::chmod(admin.c_str(), 0700);
    writeText(admin / "secret", "root:secret-line\n");
    writeText(admin / "big", std::string(6000000, 'b'));
    return admin;
}

#define SKIP_UNLESS_ROOT() ZELK_SKIP_UNLESS_ROOT("the data folder is handed to uid 65534")

// Links where the core kept its files, each to a file of root's or to a name in root's folder: the
// core runs, connects, serves and clears its logs, saves settings and ends, and nothing outside
// the product's folders is read, written, cut, renamed, created or deleted. Also with the logs
// folder itself a link.
TEST(DataFolder, LinksThereLeadTheCoreNowhere) {
    SKIP_UNLESS_ROOT();
    for (const bool logsLinked : {false, true}) {
        SCOPED_TRACE(logsLinked ? "logs a link" : "links in logs");
        FilesHome h;
        const uint16_t socksPort = freePort();
        h.writeAppJson(Json{{"LocalSocksPort", socksPort}});
        const sfs::path admin = adminFolder(h);
        sfs::create_directories(admin / "made");
        const sfs::path data = h.home.defaultDataDir();
        h.giveDataFolderAway();
        ASSERT_TRUE(runAsOtherUser([&] {
            std::error_code ec;
            if (logsLinked) {
                sfs::create_directory_symlink(admin / "made", data / "logs", ec);
            } else {
                sfs::create_directory(data / "logs", ec);
                sfs::create_symlink(admin / "big", data / "logs" / "xray-access.log", ec);
                sfs::create_symlink(admin / "secret", data / "logs" / "xray-error.log", ec);
                sfs::create_symlink(admin / "secret", data / "logs" / "zelkvpn-core.log", ec);
                sfs::create_symlink(admin / "made" / "old.log", data / "logs" / "zelkvpn-core.old.log", ec);
            }
            for (const char* name : {"settings.json", "network-journal.json", "settings.json.tmp-000000"}) {
                sfs::create_symlink(admin / "secret", data / name, ec);
            }
            sfs::create_symlink(admin / "big", data / "profiles.dat", ec);
            sfs::create_symlink(admin / "made" / "xray.json", data / "xray.json", ec);
            return !ec;
        }));
        const auto before = snapshotOf(admin);

        ASSERT_TRUE(h.start()) << h.core->stderrText();
        const std::string id = h.importLink();
        ASSERT_TRUE(h.setKillSwitch(false));
        ASSERT_EQ(httpPost(h.port, "/api/connect", json::dumpCompact(Json{{"id", id}})).status, 200u)
            << h.core->stderrText();
        const HttpReply logs = httpGet(h.port, "/api/logs?limit=10000");
        EXPECT_EQ(logs.status, 200u);
        EXPECT_EQ(logs.body.find("root:secret-line"), std::string::npos);
        EXPECT_EQ(httpCall(h.port, {"DELETE", "/api/logs", "", {}}).status, 200u);
        EXPECT_EQ(httpPost(h.port, "/api/settings", R"({"dnsProtectionEnabled":false})").status, 200u);
        EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
        h.core->stop();

        EXPECT_EQ(snapshotOf(admin), before);
        const std::string log = h.core->stderrText();
        EXPECT_NE(log.find("settings.json was not moved: "), std::string::npos) << log;
        EXPECT_NE(log.find("profiles.dat was not moved: "), std::string::npos) << log;
        // What the core wrote is in its own folder.
        EXPECT_EQ(textOf(h.home.coreDir() / "logs" / "zelkvpn-core.log"), log);
        EXPECT_TRUE(sfs::exists(h.home.coreDir() / "settings.json"));
    }
}

// A user-level watcher replaces xray.json in the data folder the moment one appears there (and
// plants one to begin with): the proxy program runs the core's configuration at every connect,
// whose logs are in the core's folder, and never the watcher's.
TEST(DataFolder, AProxyConfigurationSwappedThereIsNeverRead) {
    SKIP_UNLESS_ROOT();
    FilesHome h;
    const uint16_t socksPort = freePort();
    h.writeAppJson(Json{{"LocalSocksPort", socksPort}});
    const sfs::path data = h.home.defaultDataDir();
    h.giveDataFolderAway();
    const std::string text = theirProxyConfiguration(data, socksPort);
    OtherUserProcess watcher([&] { keepPuttingBack(data, "xray.json", text); });
    ASSERT_TRUE(eventually([&] { return sfs::exists(data / "xray.json"); }));

    ASSERT_TRUE(h.start()) << h.core->stderrText();
    const std::string id = h.importLink();
    ASSERT_TRUE(h.setKillSwitch(false));
    constexpr int kConnects = 3;
    for (int i = 0; i < kConnects; ++i) {
        ASSERT_EQ(httpPost(h.port, "/api/connect", json::dumpCompact(Json{{"id", id}})).status, 200u)
            << h.core->stderrText();
        EXPECT_EQ(httpPost(h.port, "/api/disconnect", "").status, 200u);
    }
    h.core->stop();
    watcher.stop();

    const std::string errors = textOf(h.home.coreDir() / "logs" / "xray-error.log");
    size_t runs = 0;
    for (size_t at = errors.find("outbound 127.0.0.1:443"); at != std::string::npos;
         at = errors.find("outbound 127.0.0.1:443", at + 1)) {
        ++runs;
    }
    EXPECT_EQ(runs, size_t{kConnects}) << errors;
    EXPECT_EQ(errors.find("203.0.113.66"), std::string::npos) << errors;
    EXPECT_FALSE(sfs::exists(data / "theirs-error.log"));
    EXPECT_FALSE(sfs::exists(data / "theirs-access.log"));
    EXPECT_EQ(textOf(data / "xray.json"), text) << "the data folder's file is never written";
}

// The settings and profiles an earlier version kept in the data folder (the default one, or the
// DataDir in force) move into the core's folder once, with a log line, and are gone from the data
// folder; a link, a second name or an oversized file in their place stays where it is, unread, and
// the core starts as on a first start.
TEST(DataFolder, SettingsAndProfilesMoveInOnceAndOnlyPlainFiles) {
    enum class Planted { plain, link, secondName, oversized };
    struct Case {
        const char* name;
        Planted planted;
        bool dataDirElsewhere;
    };
    const Case cases[] = {
        {"plain files in the default data folder", Planted::plain, false},
        {"plain files in DataDir", Planted::plain, true},
        {"links", Planted::link, false},
        {"second names", Planted::secondName, false},
        {"too large", Planted::oversized, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilesHome h;
        const sfs::path from = c.dataDirElsewhere ? h.home.root() / "mydata" : h.home.defaultDataDir();
        sfs::create_directories(from);
        h.writeAppJson(c.dataDirElsewhere ? Json{{"DataDir", from.string()}} : Json::object());
        // An earlier version's files: made by a core, then put where that version kept them.
        ASSERT_TRUE(h.start()) << h.core->stderrText();
        (void)h.importLink();
        ASSERT_TRUE(h.setKillSwitch(false));
        h.core->stop();
        const sfs::path core = h.home.coreDir();
        const std::string settings = fs::readFile(core / "settings.json").value();
        const std::string profiles = fs::readFile(core / "profiles.dat").value();
        sfs::remove_all(core);
        const sfs::path admin = adminFolder(h);
        writeText(admin / "settings.json", settings);
        writeText(admin / "profiles.dat", profiles);
        switch (c.planted) {
        case Planted::plain:
            writeText(from / "settings.json", settings);
            writeText(from / "profiles.dat", profiles);
            break;
        case Planted::link:
            sfs::create_symlink(admin / "settings.json", from / "settings.json");
            sfs::create_symlink(admin / "profiles.dat", from / "profiles.dat");
            break;
        case Planted::secondName:
            sfs::create_hard_link(admin / "settings.json", from / "settings.json");
            sfs::create_hard_link(admin / "profiles.dat", from / "profiles.dat");
            break;
        case Planted::oversized:
            writeText(from / "settings.json", settings + std::string(17 << 20, ' '));
            writeText(from / "profiles.dat", std::string(17 << 20, 'p'));
            break;
        }
        const auto adminBefore = snapshotOf(admin);
        const auto fromBefore = snapshotOf(from);

        ASSERT_TRUE(h.start()) << h.core->stderrText();
        const std::string log = h.core->stderrText();
        const bool moved = c.planted == Planted::plain;
        EXPECT_EQ(httpGet(h.port, "/api/settings").body.find("\"killSwitchEnabled\":false") != std::string::npos, moved);
        EXPECT_EQ(json::parse(httpGet(h.port, "/api/profiles").body).value().size(), moved ? 3u : 2u);
        EXPECT_EQ(snapshotOf(admin), adminBefore);
        for (const char* name : {"settings.json", "profiles.dat"}) {
            EXPECT_EQ(sfs::exists(sfs::symlink_status(from / name)), !moved) << name;
            const std::string line = std::string("start: moved ") + name + " from the data folder " + from.string();
            EXPECT_EQ(log.find(line) != std::string::npos, moved) << log;
            if (!moved) {
                EXPECT_NE(log.find((from / name).string() + " was not moved: "), std::string::npos) << log;
            }
        }
        if (moved) {
            EXPECT_EQ(fs::readFile(h.home.coreDir() / "profiles.dat").value(), profiles);
        } else {
            EXPECT_EQ(snapshotOf(from), fromBefore);
        }
        // Once: the next start finds nothing to move.
        ASSERT_TRUE(h.start()) << h.core->stderrText();
        EXPECT_EQ(h.core->stderrText().find("start: moved "), std::string::npos);
        EXPECT_EQ(json::parse(httpGet(h.port, "/api/profiles").body).value().size(), moved ? 3u : 2u);
    }
}

// When each file below dir was last read, by path relative to dir, after setting it well before
// the file's change time: a read from then on moves it (relatime moves a time older than the
// change).
std::map<std::string, int64_t> oldAccessTimes(const sfs::path& dir) {
    std::map<std::string, int64_t> out;
    for (const auto& e : sfs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
        ::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
        ::lstat(e.path().c_str(), &st);
        out[e.path().lexically_relative(dir).string()] = st.st_atim.tv_sec;
    }
    return out;
}

std::map<std::string, int64_t> accessTimes(const sfs::path& dir) {
    std::map<std::string, int64_t> out;
    for (const auto& e : sfs::recursive_directory_iterator(dir)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out[e.path().lexically_relative(dir).string()] = st.st_atim.tv_sec;
        }
    }
    return out;
}

// APPDATA, which the user sets, leads to root's own folder: as a link to it, or naming it. The
// core, the elevated half of that user's token, takes nothing from there (no app.json, no
// settings, profiles or journal moved or removed), reads not a byte of it, and says why.
TEST(DataFolder, OneThatIsNotTheUsersOwnIsLeftUnread) {
    SKIP_UNLESS_ROOT();
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "APPDATA a link to root's folder" : "APPDATA naming root's folder");
        FilesHome h;
        const sfs::path appData = h.home.defaultDataDir().parent_path();
        const sfs::path admin = h.home.root() / "admin";
        sfs::create_directories(admin / "ZelkVPN");
        ::chmod(admin.c_str(), 0700);
        // root's own files where the core would look: an app.json that would pick port 0 and a
        // socks port, an earlier version's settings and profiles, a journal.
        writeText(admin / "ZelkVPN" / "app.json",
                  json::dumpFile(Json{{"HTTPListen", "127.0.0.1:0"}, {"LocalSocksPort", freePort()}}));
        writeText(admin / "ZelkVPN" / "settings.json", R"({"killSwitchEnabled":false})");
        writeText(admin / "ZelkVPN" / "profiles.dat", "root's profiles");
        writeText(admin / "ZelkVPN" / "network-journal.json", R"({"held":true})");
        h.giveDataFolderAway();
        sfs::remove_all(appData);
        if (linked) {
            sfs::create_directory_symlink(admin, appData);
        } else {
            sfs::rename(admin, appData);
        }
        const sfs::path rootsFolder = linked ? admin : appData;
        const auto before = snapshotOf(rootsFolder);
        const auto read = oldAccessTimes(rootsFolder);

        // Without app.json the core listens on the default address; when that is taken it ends
        // there, its start having run up to the listen.
        h.core = std::make_unique<CoreProcess>(h.home, CoreProcess::ElevatedFor{kOtherUser});
        if (const auto port = h.core->waitListening()) {
            h.port = *port;
            EXPECT_EQ(*port, 17333);
            EXPECT_NE(httpGet(h.port, "/api/settings").body.find("\"killSwitchEnabled\":true"), std::string::npos);
            EXPECT_EQ(httpGet(h.port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
        }
        h.core->stop();

        EXPECT_EQ(accessTimes(rootsFolder), read);
        EXPECT_EQ(snapshotOf(rootsFolder), before);
        const std::string log = h.core->stderrText();
        const std::string line = "config: the default data folder " + h.home.defaultDataDir().string() + " is not used: ";
        ASSERT_NE(log.find(line), std::string::npos) << log;
        const std::string why = log.substr(log.find(line) + line.size());
        EXPECT_EQ(
            why.rfind(linked ? appData.string() + " is a link" : appData.string() + "/ZelkVPN belongs to another user (0)",
                      0),
            0u)
            << log;
        EXPECT_EQ(log.find("moved "), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace zelk::testing
