// The updater installs all or nothing and never reaches outside the program folder: the built
// program (its test build: the loopback host and this build tree's signing key) against cloudsim
// offering real signed packages. Every case compares the program folder byte for byte with what
// it was before (modes and links included), and what lies outside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>

#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace zelk::updater {
namespace {

using testing::Environment;
using testing::ProcessResult;
using testing::ZipEntry;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::filesystem::path& p, const std::string& data, std::filesystem::perms mode = {}) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    if (mode != std::filesystem::perms{}) std::filesystem::permissions(p, mode);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Everything below a folder as lstat() sees it: each path with its type, mode and bytes (a
// digest of long ones; a link's target), links not followed. The update lock and the log are the
// run's own.
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& root) {
    Snapshot out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (rel == "updating.lock" || rel == "logs" || rel.rfind("logs/", 0) == 0) continue;
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        const std::string mode = std::to_string(st.st_mode & 07777);
        if (S_ISLNK(st.st_mode)) {
            out[rel] = "link -> " + std::filesystem::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = "folder " + mode;
        } else {
            const std::string bytes = slurp(it->path());
            out[rel] = "file " + mode + " " +
                       (bytes.size() < 100 ? bytes
                                           : std::to_string(bytes.size()) + " bytes, hash " +
                                                 std::to_string(std::hash<std::string>()(bytes)));
        }
    }
    return out;
}

// Running, not a zombie that only waits for this process to collect it.
bool stillRuns(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

std::string event(const std::string& json) { return "ZELK_UPDATER_EVENT " + json; }
std::string statusEvent(const std::string& status, const std::string& detail) {
    return event(R"({"type":"status","status":")" + status + R"(","detail":")" + detail + R"("})");
}

const std::string kRollingBack = statusEvent("Rolling back update", "Restoring the previous version");
const std::string kRolledBack = statusEvent("Update rolled back", "The previous version was restored");

class UpdaterSafeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"packages", "tmp", "outside"}) std::filesystem::create_directories(root_ / d);
        cloudsim_ = std::make_unique<testing::Child>(ZELK_CLOUDSIM,
                                                     std::vector<std::string>{"--port", "0", "--offer-version", "2.0.0",
                                                                              "--packages", (root_ / "packages").string(),
                                                                              "--update-key", ZELK_TEST_SEED_HEX},
                                                     true);
        const std::string ready = cloudsim_->readLine();
        const std::string prefix = "cloudsim: listening on https://localhost:";
        ASSERT_EQ(ready.rfind(prefix, 0), 0u) << "cloudsim did not start: " << ready;
        port_ = std::stoi(ready.substr(prefix.size()));
        resetApp();
    }

    // The program folder before the update: programs, a library the package leaves alone, the
    // update window (which runs from its folder for the whole update) and the app's lock.
    void resetApp() {
        std::filesystem::remove_all(app());
        spill(app() / "zelk_vpn.exe", "#!/bin/sh\necho old > ran-old\n", std::filesystem::perms(0755));
        spill(app() / "bin" / "xray.exe", "old xray");
        spill(app() / "bin" / "wintun.dll", "kept");
        spill(app() / "data" / "app.so", "old app");
        std::filesystem::create_directories(app() / "updater-ui");
        std::filesystem::copy_file("/bin/sleep", window());
        spill(app() / "updating.lock", "updating");
    }

    std::filesystem::path app() const { return root_ / "app"; }
    std::filesystem::path window() const { return app() / "updater-ui" / "zelk-updaterui.exe"; }
    std::string absentProgram() const { return "zelk-safe-absent-" + std::to_string(::getpid()) + ".exe"; }

    // The package cloudsim offers as version 2.0.0. Copied in the order of these names: a new
    // file, bin/ (a new file and a replaced one), data/ (a replaced file), a new folder with a
    // file, the update window's program, the runner.
    void offer(std::vector<ZipEntry> entries = {}) {
        if (entries.empty()) {
            entries = {{"a-first.dll", "new first"},
                       {"bin/tun2socks.exe", "new tun2socks"},
                       {"bin/xray.exe", "new xray"},
                       {"data/app.so", "new app"},
                       {"plugins/", "", ZipEntry::Kind::Folder},
                       {"plugins/qwindows.dll", "new plug-in"},
                       {"updater-ui/zelk-updaterui.exe", "new window"},
                       {"zelk_vpn.exe", "#!/bin/sh\necho new > ran-new\n"}};
        }
        testing::writeZip(root_ / "packages" / "zelkvpn-win-2.0.0.zip", entries);
    }

    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> a = {
            "--manifest", "https://localhost:" + std::to_string(port_) + "/updates/zelkvpn-win/update.json",
            "--app-dir",  app().string(),
            "--wait-for", absentProgram(),
            "--ui=false"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The run that only puts back an interrupted install: no manifest.
    std::vector<std::string> restoreArgs() const {
        return {"--app-dir", app().string(), "--wait-for", absentProgram(), "--ui=false"};
    }
    Environment env() const {
        return {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", (root_ / "tmp").string()}, {"SSL_CERT_FILE", ZELK_DEV_CA_FILE}};
    }
    ProcessResult run(const std::vector<std::string>& a) { return testing::runProgram(ZELK_TEST_UPDATER, a, env()); }

    // A refused or failed run: exit 1, the message on standard error and as the last event, and
    // nothing of the run left behind.
    void expectRefused(const ProcessResult& r, const std::string& message) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err, message + "\n");
        ASSERT_FALSE(r.out.empty());
        EXPECT_NE(lines(r.out).back().find(R"("type":"error")"), std::string::npos) << r.out;
        EXPECT_FALSE(std::filesystem::exists(app() / "updating.lock"));
        EXPECT_FALSE(std::filesystem::exists(app() / ".zelk-rollback"));
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
    }
    void expectInstalled(const ProcessResult& r) {
        EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
        EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "new xray");
        EXPECT_EQ(slurp(app() / "plugins" / "qwindows.dll"), "new plug-in");
        EXPECT_EQ(slurp(window()), "new window");
        EXPECT_FALSE(std::filesystem::exists(app() / ".zelk-rollback"));
    }

    testing::ScratchDir scratch_{"safe"};
    const std::filesystem::path root_ = scratch_.path();
    std::unique_ptr<testing::Child> cloudsim_;
    int port_ = 0;
};

// A copy that fails at the first, a middle or the last file (a folder stands where the package
// has a file) puts every file back: new files and folders go, replaced ones return, the running
// window's file renamed aside returns to its name. Once the obstacle is gone, the update installs.
TEST_F(UpdaterSafeInstall, AFailedCopyLeavesTheFolderAsItWas) {
    offer();
    for (const char* obstacle : {"a-first.dll", "data/app.so", "zelk_vpn.exe"}) {
        SCOPED_TRACE(obstacle);
        resetApp();
        const auto blocked = app() / obstacle;
        std::filesystem::remove_all(blocked);
        spill(blocked / "inside.txt", "a folder in the way");
        testing::Child windowRuns(window(), {"300"}, false);
        ASSERT_TRUE(windowRuns.waitUntilRunning(window()));
        const Snapshot before = snapshot(app());

        const auto r = run(args());
        expectRefused(r, "copy: open " + blocked.string() + ": Is a directory");
        EXPECT_EQ(snapshot(app()), before);
        const auto events = lines(r.out);
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[events.size() - 3], kRollingBack);
        EXPECT_EQ(events[events.size() - 2], kRolledBack);
        const std::string log = slurp(app() / "logs" / "updater.log");
        EXPECT_NE(log.find(" rollback complete\n"), std::string::npos) << log;
        // The window runs from its own name again.
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(windowRuns.pid()) + "/exe"), window());

        std::filesystem::remove_all(blocked);
        const auto later = run(args());
        expectInstalled(later);
        EXPECT_NE(lines(later.out).back().find(R"("type":"done")"), std::string::npos) << later.out;
    }
}

// An updater killed in the middle of the copy leaves its record; the next run without a manifest
// (as the app starts it when it finds the record) puts the folder back byte for byte, and a next
// update run that finds the record puts it back before it installs.
TEST_F(UpdaterSafeInstall, AnUpdaterKilledHalfWayIsPutBackByTheNextRun) {
    offer();
    // The killed runs' temporary folders stay where they are, out of the way of the others.
    std::filesystem::create_directories(root_ / "tmp-killed");
    ::setenv("TMPDIR", (root_ / "tmp-killed").c_str(), 1);
    ::setenv("SSL_CERT_FILE", ZELK_DEV_CA_FILE, 1);
    // bin/xray.exe runs: overwriting it fails while it does, and the copy waits there.
    std::filesystem::remove(app() / "bin" / "xray.exe");
    std::filesystem::copy_file("/bin/sleep", app() / "bin" / "xray.exe");
    std::optional<testing::Child> busy;
    busy.emplace(app() / "bin" / "xray.exe", std::vector<std::string>{"300"}, false);
    ASSERT_TRUE(busy->waitUntilRunning(app() / "bin" / "xray.exe"));
    const Snapshot before = snapshot(app());

    auto killHalfWay = [&] {
        testing::Child updater(ZELK_TEST_UPDATER, args(), false);
        // The files before bin/xray.exe are written: the copy is in the middle.
        for (int i = 0; i < 3000 && slurp(app() / "bin" / "tun2socks.exe") != "new tun2socks"; ++i) ::usleep(10'000);
        ASSERT_EQ(slurp(app() / "bin" / "tun2socks.exe"), "new tun2socks");
        ::kill(updater.pid(), SIGKILL);
        updater.wait();
        EXPECT_TRUE(std::filesystem::exists(app() / ".zelk-rollback" / "record"));
        EXPECT_NE(snapshot(app()), before);
    };

    killHalfWay();
    const auto restored = run(restoreArgs());
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(lines(restored.out),
              (std::vector<std::string>{statusEvent("Closing Zelk VPN", "Waiting for the app to exit"),
                                        statusEvent("Rolling back update", "Restoring the files of an interrupted update"),
                                        kRolledBack, event(R"({"type":"done"})")}));
    EXPECT_EQ(snapshot(app()), before);
    // Without a record, a run without a manifest has nothing to do.
    expectRefused(run(restoreArgs()), "manifest and app-dir are required");

    killHalfWay();
    busy.reset();
    const auto later = run(args());
    expectInstalled(later);
    const auto events = lines(later.out);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1], statusEvent("Rolling back update", "Restoring the files of an interrupted update"));
    EXPECT_EQ(events[2], kRolledBack);
    EXPECT_EQ(events[3], statusEvent("Contacting update server", "Fetching update manifest"));
    const std::string log = slurp(app() / "logs" / "updater.log");
    EXPECT_NE(log.find(" found the record of an interrupted update\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" update complete\n"), std::string::npos) << log;
}

// Links in the program folder, to a folder or a file outside it, are never followed: neither by
// the copy (which then fails and puts everything back) nor by the clean-up of files an earlier
// update renamed aside.
TEST_F(UpdaterSafeInstall, LinksInTheFolderAreNeverFollowed) {
    const auto outside = root_ / "outside";
    struct Case {
        const char* link;
        std::filesystem::path target;
    };
    const Case cases[] = {{"updater-ui", outside}, {"bin/xray.exe", outside / "xray.exe"}, {"bin", outside}};
    offer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        spill(outside / "zelk-updaterui.exe", "another program");
        spill(outside / "xray.exe", "another product's xray");
        spill(outside / "old.dll.zelk-old", "another program's file");
        const Snapshot outsideBefore = snapshot(outside);
        const auto saved = root_ / "saved";
        std::filesystem::rename(app() / c.link, saved);
        std::filesystem::create_symlink(c.target, app() / c.link);
        spill(app() / "updating.lock", "updating");
        const Snapshot before = snapshot(app());

        expectRefused(run(args()), "copy: link or junction in the program folder: " + (app() / c.link).string() +
                                       " (an update follows no links)");
        EXPECT_EQ(snapshot(app()), before);
        EXPECT_EQ(snapshot(outside), outsideBefore);
        std::filesystem::remove(app() / c.link);
        std::filesystem::rename(saved, app() / c.link);
    }

    // A package that leaves the linked folder alone installs, and the clean-up passes it by; a
    // log folder or file that is a link is not written through (the run goes without a log).
    std::filesystem::remove_all(app() / "updater-ui");
    std::filesystem::create_symlink(outside, app() / "updater-ui");
    offer({{"bin/xray.exe", "new xray"}});
    spill(outside / "logs" / "updater.log", "another program's log");
    spill(outside / "logs" / "updater-1.log", "another program's old log");
    const Snapshot outsideBefore = snapshot(outside);
    for (const auto& [link, target] : {std::pair{app() / "logs", outside / "logs"},
                                       std::pair{app() / "logs" / "updater.log", outside / "logs" / "updater.log"}}) {
        SCOPED_TRACE(link.string());
        std::filesystem::remove_all(app() / "logs");
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_symlink(target, link);
        spill(app() / "bin" / "xray.exe", "old xray");
        const auto r = run(args());
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "new xray");
        EXPECT_EQ(snapshot(outside), outsideBefore);
    }
}

// The program to start afterwards lies inside the program folder, or the run is refused before
// anything is installed; a package entry whose stored name holds a control character is refused
// before the reader converts it.
TEST_F(UpdaterSafeInstall, LaunchOutsideAndControlCharactersAreRefused) {
    spill(root_ / "outside" / "program.sh", "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\n",
          std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(root_ / "outside", app() / "linked");
    offer();
    const std::string outsideProgram = (root_ / "outside" / "program.sh").string();
    for (const std::string& launch :
         {std::string("../outside/program.sh"), outsideProgram, std::string("bin/../../outside/program.sh"),
          std::string("C:\\program.sh"), std::string("linked/program.sh"), std::string("./")}) {
        SCOPED_TRACE(launch);
        spill(app() / "updating.lock", "updating");
        const Snapshot before = snapshot(app());
        expectRefused(run(args({"--launch", launch})), "launch path not allowed: " + launch);
        EXPECT_EQ(snapshot(app()), before);
    }
    EXPECT_FALSE(std::filesystem::exists(root_ / "outside" / "ran"));

    // "a\x01b" as stored; converted from code page 437 it would read "a☺b".
    offer({{"bin/xray.exe", "new xray"},
           {"a\x01"
            "b",
            "hidden", ZipEntry::Kind::File, false, true}});
    spill(app() / "updating.lock", "updating");
    const Snapshot before = snapshot(app());
    const auto r = run(args());
    expectRefused(r,
                  "unzip: unsafe path in zip: a\x01"
                  "b");
    EXPECT_EQ(lines(r.out).back(), event(R"({"type":"error","message":"unzip: unsafe path in zip: a\u0001b"})"));
    EXPECT_EQ(snapshot(app()), before);
}

// Only programs running from the program folder are waited for and ended: one of the same name
// running from another folder (another product's) survives the update.
TEST_F(UpdaterSafeInstall, AProgramOfTheSameNameElsewhereSurvives) {
    offer({{"bin/xray.exe", "new xray"}});
    const std::string name = "xray-safe-" + std::to_string(::getpid()) + ".exe";
    std::filesystem::copy_file("/bin/sleep", app() / "bin" / name);
    std::filesystem::copy_file("/bin/sleep", root_ / "outside" / name);
    testing::Child ours(app() / "bin" / name, {"300"}, false);
    ASSERT_TRUE(ours.waitUntilRunning(app() / "bin" / name));
    testing::Child theirs(root_ / "outside" / name, {"300"}, false);
    ASSERT_TRUE(theirs.waitUntilRunning(root_ / "outside" / name));

    auto a = args({"--timeout", "0"});
    a[5] = name;
    const auto r = run(a);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "new xray");
    const int status = ours.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(stillRuns(theirs.pid())) << "the program of another folder was ended";
    EXPECT_NE(slurp(app() / "logs" / "updater.log").find(" taskkill " + name + " ok\n"), std::string::npos);
}

}  // namespace
}  // namespace zelk::updater
