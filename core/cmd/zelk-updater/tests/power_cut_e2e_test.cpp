// The built updater ended at every step of an install (strace injects SIGKILL at the n-th call
// of each system call that changes files: the call never runs, as with a crash or a power cut
// right before it), its flushes traced, and a rollback that cannot finish.

#include <algorithm>
#include <regex>

#include "support/safe_install.h"

namespace zelk::updater {
namespace {

using namespace testing;

// The system calls through which the updater changes files and flushes them (strace names).
const char* const kFileCalls[] = {"mkdirat", "renameat", "unlinkat", "linkat", "fsync"};

std::string differences(const Snapshot& got, const Snapshot& old, const Snapshot& installed) {
    std::string out;
    for (const Snapshot* want : {&old, &installed}) {
        out += want == &old ? "\nagainst the old program:" : "\nagainst the new program:";
        for (const auto& [path, what] : got) {
            auto it = want->find(path);
            if (it == want->end() || it->second != what) out += "\n  " + path + ": " + what;
        }
        for (const auto& [path, what] : *want) {
            if (!got.count(path)) out += "\n  missing " + path;
        }
    }
    return out;
}

// Runs "chattr <flag> path" (append-only folders: files can be made in them, none renamed or
// deleted, as in a folder that Windows lets one write into but not rename in).
bool chattr(const char* flag, const std::filesystem::path& path) {
    return runProgram("/usr/bin/chattr", {flag, path.string()}, {{"PATH", "/usr/bin:/bin"}}).exitCode == 0;
}

class UpdaterPowerCut : public UpdaterSafeInstall {
protected:
    void SetUp() override {
        if (!haveStrace()) GTEST_SKIP() << "strace is not installed or may not trace here";
        UpdaterSafeInstall::SetUp();
        offer();
        old_ = snapshot(app());
        expectInstalled(run(args()));
        installed_ = snapshot(app());
        resetApp();
    }
    Snapshot old_, installed_;
};

// After a kill before any file step of the install, its commit or its clean-up, what the app
// does at its next start (it hands a folder with work left to the updater without a manifest)
// leaves exactly the old program or the new one, and nothing else: no record, no kept files, no
// fresh or aside names, no probe, and no temporary folder of the killed run.
TEST_F(UpdaterPowerCut, AKillAtAnyStepLeavesTheOldOrTheNewProgramAfterOneRecovery) {
    int points = 0;
    for (const char* call : kFileCalls) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string("killed before ") + call + " " + std::to_string(n));
            resetApp();
            const auto killed = runInjected(args(), call, n);
            if (killed.exitCode != -1) {
                EXPECT_EQ(killed.exitCode, 0) << killed.err;  // fewer calls than n: it ran to its end
                break;
            }
            ++points;
            const auto recovery = recover();
            if (recovery) {
                EXPECT_EQ(recovery->exitCode, 0) << recovery->err;
                EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
            }
            const Snapshot after = snapshot(app());
            EXPECT_TRUE(after == old_ || after == installed_) << differences(after, old_, installed_);
            EXPECT_EQ(update::installRecordState(app()), update::InstallRecordState::none);
        }
    }
    EXPECT_GT(points, 40);
    // Kills before the record existed left only their temporary folders: the next run removes them.
    expectInstalled(run(args()));
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
}

// The recovery itself may be cut short at any of its steps: the next one still puts the old
// program back.
TEST_F(UpdaterPowerCut, AKilledRecoveryIsFinishedByTheNext) {
    int points = 0;
    for (const char* call : kFileCalls) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::string("recovery killed before ") + call + " " + std::to_string(n));
            resetApp();
            ASSERT_EQ(runInjected(args(), "renameat", 4).exitCode, -1);
            const auto killed = runInjected(restoreArgs(), call, n);
            if (killed.exitCode != -1) {
                EXPECT_EQ(killed.exitCode, 0) << killed.err;
                break;
            }
            ++points;
            // Killed before its very last flush, it had nothing left to do.
            if (const auto recovery = recover()) {
                EXPECT_EQ(recovery->exitCode, 0) << recovery->err;
            }
            EXPECT_EQ(snapshot(app()), old_) << differences(snapshot(app()), old_, installed_);
            EXPECT_EQ(update::installRecordState(app()), update::InstallRecordState::none);
        }
    }
    EXPECT_GT(points, 10);
}

// strace -y shows each call's descriptors with their paths: every file the package installs is
// flushed (under its own name, or its fresh name before that is renamed over the old file), and
// its folder after it got its name, all before the record is deleted.
TEST_F(UpdaterPowerCut, EveryInstalledFileIsFlushedBeforeTheRecordGoes) {
    const auto trace = root_ / "trace.txt";
    const auto r = runProgram(
        "/usr/bin/strace",
        [&] {
            std::vector<std::string> a = {
                "-qq", "-y", "-o", trace.string(), "-e", "trace=fsync,renameat,unlinkat,mkdirat", ZELK_TEST_UPDATER};
            for (const auto& s : args()) a.push_back(s);
            return a;
        }(),
        tracedEnv());
    expectInstalled(r);
    const std::vector<std::string> calls = lines(slurp(trace));
    const std::string appDir = app().string();
    auto find = [&](const std::regex& re, size_t from = 0) {
        for (size_t i = from; i < calls.size(); ++i) {
            if (std::regex_search(calls[i], re)) return i;
        }
        return calls.size();
    };
    auto quoted = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    const size_t recordGone = find(std::regex("^unlinkat\\(\\d+<" + quoted(appDir + "/.zelk-rollback") + ">, \"record\""));
    ASSERT_LT(recordGone, calls.size()) << slurp(trace);
    for (const std::string rel : {"a-first.dll", "bin/tun2socks.exe", "bin/xray.exe", "data/app.so", "plugins/qwindows.dll",
                                  "updater-ui/zelk-updaterui.exe", "zelk_vpn.exe"}) {
        SCOPED_TRACE(rel);
        const std::filesystem::path file = app() / rel;
        const std::string folder = file.parent_path().string(), name = file.filename().string();
        // Flushed under its own name, or under a fresh one that is then renamed to it.
        const size_t flushed = find(std::regex("^fsync\\(\\d+<" + quoted(file.string()) + "(\\.zelk-new-[0-9a-f]+)?>\\)"));
        ASSERT_LT(flushed, recordGone);
        size_t named = flushed;
        std::smatch fresh;
        if (std::regex_search(calls[flushed], fresh, std::regex("(\\.zelk-new-[0-9a-f]+)>"))) {
            named = find(std::regex("^renameat\\(\\d+<" + quoted(folder) + ">, \"" + quoted(name + fresh[1].str()) +
                                    "\", \\d+<" + quoted(folder) + ">, \"" + quoted(name) + "\"\\)"),
                         flushed);
        }
        EXPECT_LT(named, recordGone);
        EXPECT_LT(find(std::regex("^fsync\\(\\d+<" + quoted(folder) + ">\\)"), named), recordGone);
    }
    // The new folder's entry in its parent, too.
    const size_t made = find(std::regex("^mkdirat\\(\\d+<" + quoted(appDir) + ">, \"plugins\""));
    EXPECT_LT(find(std::regex("^fsync\\(\\d+<" + quoted(appDir) + ">\\)"), made), recordGone);
}

// The way back is on the disk before anything leans on it: the program folder is flushed after
// the record's folder is made in it and before the first change elsewhere in it; each folder of
// kept files is flushed in its parent once made, and after an old file has moved into it (or,
// for the update window's files, aside in their own folder) before the new file takes the old
// one's name.
TEST_F(UpdaterPowerCut, TheWayBackIsFlushedBeforeAnythingCountsOnIt) {
    const auto trace = root_ / "trace.txt";
    const auto r = runProgram(
        "/usr/bin/strace",
        [&] {
            std::vector<std::string> a = {"-qq",
                                          "-y",
                                          "-o",
                                          trace.string(),
                                          "-e",
                                          "trace=fsync,renameat,unlinkat,mkdirat,linkat,openat",
                                          ZELK_TEST_UPDATER};
            for (const auto& s : args()) a.push_back(s);
            return a;
        }(),
        tracedEnv());
    expectInstalled(r);
    const std::vector<std::string> calls = lines(slurp(trace));
    auto quoted = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
    auto find = [&](const std::string& re, size_t from = 0) {
        const std::regex pattern(re);
        for (size_t i = from; i < calls.size(); ++i) {
            if (std::regex_search(calls[i], pattern)) return i;
        }
        return calls.size();
    };
    const std::string appRe = quoted(app().string());
    const std::string records = appRe + "/\\.zelk-rollback";
    auto flushOf = [&](const std::string& folder) { return "^fsync\\(\\d+<" + folder + ">\\)"; };

    // The record's folder, then the first change in the program folder outside it (and the log).
    const size_t made = find("^mkdirat\\(\\d+<" + appRe + ">, \"\\.zelk-rollback\"");
    ASSERT_LT(made, calls.size()) << slurp(trace);
    const size_t firstChange = find("^(renameat|mkdirat|unlinkat|linkat)\\(\\d+<" + appRe +
                                        "(/(?!\\.zelk-rollback|logs)[^>]*)?>|^openat\\(\\d+<" + appRe +
                                        "(/(?!\\.zelk-rollback|logs)[^>]*)?>, \"[^\"]*\", [^)]*O_CREAT",
                                    made + 1);
    ASSERT_LT(firstChange, calls.size()) << slurp(trace);
    EXPECT_LT(find(flushOf(appRe), made), firstChange) << calls[firstChange];

    // Each replaced file: moved into the kept files or aside, that folder flushed, then the new
    // file renamed to its name.
    struct Replaced {
        std::string folder;  // below the program folder; "" for the folder itself
        std::string name;
        bool aside;
    };
    const Replaced replaced[] = {{"bin", "xray.exe", false},
                                 {"data", "app.so", false},
                                 {"", "zelk_vpn.exe", false},
                                 {"updater-ui", "zelk-updaterui.exe", true}};
    for (const auto& f : replaced) {
        SCOPED_TRACE(f.folder + "/" + f.name);
        const std::string at = appRe + (f.folder.empty() ? "" : "/" + quoted(f.folder));
        const std::string kept = f.aside ? at : records + "/files" + (f.folder.empty() ? "" : "/" + quoted(f.folder));
        const std::string keptName = quoted(f.name) + (f.aside ? "\\.zelk-old" : "");
        const size_t moved = find("^renameat\\(\\d+<" + at + ">, \"" + quoted(f.name) + "\", \\d+<" + kept + ">, \"" +
                                  keptName + "\"\\)");
        ASSERT_LT(moved, calls.size()) << slurp(trace);
        const size_t named = find("^renameat\\(\\d+<" + at + ">, \"" + quoted(f.name) + "\\.zelk-new-[0-9a-f]+\", \\d+<" +
                                      at + ">, \"" + quoted(f.name) + "\"\\)",
                                  moved);
        ASSERT_LT(named, calls.size()) << slurp(trace);
        EXPECT_LT(find(flushOf(kept), moved), named);
    }
    // Each folder of kept files, in its parent before a file moves into it.
    for (const std::string folder : {"files", "files/bin", "files/data"}) {
        SCOPED_TRACE(folder);
        const std::filesystem::path p = std::filesystem::path(folder);
        const std::string parent = records + (p.has_parent_path() ? "/" + quoted(p.parent_path().string()) : "");
        const size_t madeKept = find("^mkdirat\\(\\d+<" + parent + ">, \"" + quoted(p.filename().string()) + "\"");
        ASSERT_LT(madeKept, calls.size()) << slurp(trace);
        const size_t movedIn = find("^renameat\\(\\d+<[^>]*>, \"[^\"]*\", \\d+<" + records + "/" + quoted(folder) + ">",
                                    madeKept);
        ASSERT_LT(movedIn, calls.size());
        EXPECT_LT(find(flushOf(parent), madeKept), movedIn);
    }
}

// A rollback that cannot finish (bin/ lets files be made in it but none renamed or deleted) is
// noted beside the record: the app then starts and says the folder needs repair instead of
// handing it over again; each update tries the rollback again, and once it can, installs.
TEST_F(UpdaterPowerCut, ARollbackThatCannotFinishIsNotedAndTriedAgain) {
    ASSERT_EQ(runInjected(args(), "renameat", 3).exitCode, -1);
    if (!chattr("+a", app() / "bin")) GTEST_SKIP() << "chattr +a is not allowed here";
    struct Unstick {
        std::filesystem::path folder;
        ~Unstick() { chattr("-a", folder); }
    } unstick{app() / "bin"};

    const auto stuck = run(restoreArgs());
    EXPECT_EQ(stuck.exitCode, 1);
    const std::string failure = update::rollbackFailure(app());
    EXPECT_EQ(failure.rfind("remove " + (app() / "bin" / "xray.exe.zelk-new-").string(), 0), 0u) << failure;
    EXPECT_EQ(stuck.err, "restore interrupted update: " + failure + "\n");
    EXPECT_EQ(update::installRecordState(app()), update::InstallRecordState::needsRepair);
    EXPECT_NE(slurp(app() / "logs" / "updater.log").find(" rollback incomplete: " + failure + "\n"), std::string::npos);

    const auto again = run(args());
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "restore interrupted update: " + failure + "\n");
    EXPECT_EQ(update::installRecordState(app()), update::InstallRecordState::needsRepair);

    ASSERT_TRUE(chattr("-a", app() / "bin"));
    expectInstalled(run(args()));
    EXPECT_EQ(snapshot(app()), installed_);
    EXPECT_EQ(update::installRecordState(app()), update::InstallRecordState::none);
}

}  // namespace
}  // namespace zelk::updater
