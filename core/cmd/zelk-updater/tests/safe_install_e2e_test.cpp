// The updater installs all or nothing and never reaches outside the program folder: the built
// program (its test build: the loopback host and this build tree's signing key) against cloudsim
// offering real signed packages. Every case compares the program folder byte for byte with what
// it was before (modes and links included), and what lies outside it.

#include "support/safe_install.h"

namespace zelk::updater {
namespace {

using namespace testing;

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

// An updater killed in the middle of the copy (here before its third rename) leaves its record;
// the next run without a manifest (as the app starts it when it finds the record) puts the folder
// back byte for byte, and a next update run that finds the record puts it back before it
// installs. Each run removes what the killed runs left in the temporary folder.
TEST_F(UpdaterSafeInstall, AnUpdaterKilledHalfWayIsPutBackByTheNextRun) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed or may not trace here";
    offer();
    const Snapshot before = snapshot(app());

    auto killHalfWay = [&] {
        const auto killed = runInjected(args(), "renameat", 3);
        EXPECT_EQ(killed.exitCode, -1) << killed.err;
        EXPECT_EQ(slurp(app() / "bin" / "tun2socks.exe"), "new tun2socks");
        EXPECT_TRUE(std::filesystem::exists(app() / ".zelk-rollback" / "record"));
        EXPECT_NE(snapshot(app()), before);
        EXPECT_EQ(update::installRecordState(app()), update::InstallRecordState::interrupted);
        EXPECT_FALSE(std::filesystem::is_empty(root_ / "tmp" / "zelk-updater"));
    };

    killHalfWay();
    const auto restored = run(restoreArgs());
    EXPECT_EQ(restored.exitCode, 0) << restored.err;
    EXPECT_EQ(lines(restored.out),
              (std::vector<std::string>{statusEvent("Closing Zelk VPN", "Waiting for the app to exit"),
                                        statusEvent("Rolling back update", "Restoring the files of an interrupted update"),
                                        kRolledBack, event(R"({"type":"done"})")}));
    EXPECT_EQ(snapshot(app()), before);
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
    // Without a record, a run without a manifest has nothing to do.
    expectRefused(run(restoreArgs()), "manifest and app-dir are required");

    killHalfWay();
    const auto later = run(args());
    expectInstalled(later);
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
    const auto events = lines(later.out);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1], statusEvent("Rolling back update", "Restoring the files of an interrupted update"));
    EXPECT_EQ(events[2], kRolledBack);
    EXPECT_EQ(events[3], statusEvent("Contacting update server", "Fetching update manifest"));
    const std::string log = slurp(app() / "logs" / "updater.log");
    EXPECT_NE(log.find(" found the record of an interrupted update\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" removed the temporary folder of an earlier run: "), std::string::npos) << log;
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

// A record planted in the program folder (a user-level process cannot write there, but an update
// must not trust it either) that names a path through a link, in the folder or among the kept
// files, is refused whole by the run that finds it, with or without a manifest: nothing outside
// changes, nothing inside but the note that the app reads.
TEST_F(UpdaterSafeInstall, APlantedRecordIsRefusedWhole) {
    const auto outside = root_ / "outside";
    const auto records = app() / ".zelk-rollback";
    // The first format, as the updater before this one wrote it: the record a run finds may come
    // from either.
    const std::string h = "zelk-update change record 1\n";
    struct Case {
        const char* what;
        std::string record;
        std::function<void()> plant;
        std::filesystem::path refused;
    };
    const Case cases[] = {
        {"a created file below a linked folder", h + "create\tbin/tun2socks.exe\ncreate\tsub/victim.txt\n",
         [&] { std::filesystem::create_directory_symlink(outside, app() / "sub"); }, app() / "sub"},
        {"a made folder below a linked folder", h + "mkdir\tsub/empty\n",
         [&] { std::filesystem::create_directory_symlink(outside, app() / "sub"); }, app() / "sub"},
        {"a kept copy for a file below a linked folder", h + "replace\tsub/victim.txt\n",
         [&] {
             std::filesystem::create_directory_symlink(outside, app() / "sub");
             spill(records / "files" / "sub" / "victim.txt", "planted bytes");
         },
         app() / "sub"},
        {"a linked folder among the kept files", h + "replace\tbin/xray.exe\n",
         [&] {
             std::filesystem::create_directories(records / "files");
             std::filesystem::create_directory_symlink(outside, records / "files" / "bin");
         },
         records / "files" / "bin"},
    };
    offer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool withManifest : {false, true}) {
            resetApp();
            std::filesystem::remove_all(outside);
            spill(outside / "victim.txt", "another program's file");
            spill(outside / "xray.exe", "planted bytes");
            std::filesystem::create_directories(outside / "empty");
            std::filesystem::create_directories(records);
            c.plant();
            spill(records / "record", c.record);
            const Snapshot outsideBefore = snapshot(outside);
            const Snapshot before = snapshot(app());

            const auto r = run(withManifest ? args() : restoreArgs());
            const std::string message = "restore interrupted update: link or junction in the program folder: " +
                                        c.refused.string() + " (an update follows no links)";
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, message + "\n");
            EXPECT_EQ(snapshot(outside), outsideBefore);
            Snapshot after = snapshot(app());
            EXPECT_EQ(after.erase(".zelk-rollback/rollback-failed"), 1u);
            EXPECT_EQ(after, before);
            EXPECT_EQ(update::rollbackFailure(app()),
                      "link or junction in the program folder: " + c.refused.string() + " (an update follows no links)");
            EXPECT_EQ(update::installRecordState(app()), update::InstallRecordState::needsRepair);
            EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
        }
    }
}

// A link swapped in for a folder while the update runs (here for bin/, once the updater has made
// each of its flushes) is never followed: whatever the run then does, nothing outside changes,
// and one recovery leaves the old program or the new one.
TEST_F(UpdaterSafeInstall, ALinkSwappedInDuringTheRunIsNeverFollowed) {
    if (!haveStrace()) GTEST_SKIP() << "strace is not installed or may not trace here";
    const auto outside = root_ / "outside";
    offer();
    resetApp();
    const Snapshot old = snapshot(app());
    expectInstalled(run(args()));
    const Snapshot installed = snapshot(app());
    for (int n = 1;; ++n) {
        SCOPED_TRACE("stopped after fsync " + std::to_string(n));
        resetApp();
        std::filesystem::remove_all(outside);
        spill(outside / "xray.exe", "another product's xray");
        spill(outside / "wintun.dll", "another program's library");
        const Snapshot outsideBefore = snapshot(outside);
        const auto trace = root_ / "trace.txt";
        std::filesystem::remove(trace);
        Child updater(
            "/usr/bin/env",
            [&] {
                std::vector<std::string> a = {"-i",
                                              "PATH=/usr/bin:/bin",
                                              "TMPDIR=" + (root_ / "tmp").string(),
                                              std::string("SSL_CERT_FILE=") + ZELK_DEV_CA_FILE,
                                              "ASAN_OPTIONS=detect_leaks=0",
                                              "/usr/bin/strace"};
                for (auto& s : straceArgs(args(), "fsync", n, "SIGSTOP", trace.string())) a.push_back(s);
                return a;
            }(),
            false);
        // Stopped once strace says so, or ended (fewer flushes than n).
        bool stopped = false;
        for (int i = 0; i < 6000 && !stopped && stillRuns(updater.pid()); ++i) {
            stopped = slurp(trace).find("--- stopped by SIGSTOP ---") != std::string::npos;
            if (!stopped) ::usleep(10'000);
        }
        if (!stopped) {
            updater.wait();
            EXPECT_GT(n, 5);
            break;
        }
        std::filesystem::rename(app() / "bin", root_ / "bin-real");
        std::filesystem::create_directory_symlink(outside, app() / "bin");
        // The stopped tracee is the process strace started: its pid is strace's child's.
        const std::string children = slurp("/proc/" + std::to_string(updater.pid()) + "/task/" +
                                           std::to_string(updater.pid()) + "/children");
        ASSERT_FALSE(children.empty());
        ::kill(std::stoi(children), SIGCONT);
        updater.wait();
        EXPECT_EQ(snapshot(outside), outsideBefore);

        std::filesystem::remove(app() / "bin");
        std::filesystem::rename(root_ / "bin-real", app() / "bin");
        recover();
        const Snapshot after = snapshot(app());
        EXPECT_TRUE(after == old || after == installed) << "neither the old nor the new program";
        EXPECT_EQ(snapshot(outside), outsideBefore);
    }
}

// A replaced file is never written through: a hard link in the program folder to a file outside
// (the program's file, the update's log) leaves the file outside with its bytes.
TEST_F(UpdaterSafeInstall, AHardLinksOtherNameKeepsItsBytes) {
    const auto outside = root_ / "outside";
    offer();
    spill(outside / "hosts", "a file of another program");
    spill(outside / "journal", "another program's log");
    std::filesystem::remove(app() / "bin" / "xray.exe");
    std::filesystem::create_hard_link(outside / "hosts", app() / "bin" / "xray.exe");
    std::filesystem::create_directories(app() / "logs");
    std::filesystem::create_hard_link(outside / "journal", app() / "logs" / "updater.log");
    const Snapshot outsideBefore = snapshot(outside);
    expectInstalled(run(args()));
    EXPECT_EQ(snapshot(outside), outsideBefore);
    EXPECT_NE(slurp(app() / "logs" / "updater.log").find(" update complete\n"), std::string::npos);
}

// What runs that ended early left is removed by the next run: an elevation probe (a power cut
// between its creation and its removal) and the temporary folders of killed runs; a link of
// such a name goes itself, never what it names, and nothing else is touched.
TEST_F(UpdaterSafeInstall, WhatEndedRunsLeftIsRemovedByTheNextRun) {
    const auto outside = root_ / "outside";
    const auto work = root_ / "tmp" / "zelk-updater";
    offer();
    spill(outside / "victim.txt", "another program's file");
    spill(outside / "folder" / "victim.txt", "another program's file");
    spill(app() / ".zelk-admin-check-1234", "");
    std::filesystem::create_symlink(outside / "victim.txt", app() / ".zelk-admin-check-77");
    spill(app() / ".zelk-admin-check-note.txt", "not a probe");
    spill(work / "zelk-update-4242" / "update.zip", std::string(100000, 'z'));
    spill(work / "zelk-update-4242" / "payload" / "bin" / "xray.exe", "unpacked");
    std::filesystem::create_directory_symlink(outside / "folder", work / "zelk-update-4242" / "payload" / "data");
    std::filesystem::create_directory_symlink(outside / "folder", work / "zelk-update-99");
    spill(work / "notes" / "kept.txt", "not a run's folder");
    std::filesystem::permissions(work, std::filesystem::perms(0700));
    const Snapshot outsideBefore = snapshot(outside);

    expectInstalled(run(args()));
    EXPECT_EQ(snapshot(outside), outsideBefore);
    EXPECT_FALSE(std::filesystem::exists(app() / ".zelk-admin-check-1234"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(app() / ".zelk-admin-check-77")));
    EXPECT_TRUE(std::filesystem::exists(app() / ".zelk-admin-check-note.txt"));
    EXPECT_EQ(snapshot(work), (Snapshot{{"notes", "folder 493"}, {"notes/kept.txt", "file 420 not a run's folder"}}));
}

// The program to start afterwards is a file inside the program folder (or the package), or the
// run is refused before anything is installed; a package entry whose stored name holds a control
// character is refused before the reader converts it, one with a NUL although the reader turns
// it into a blank.
TEST_F(UpdaterSafeInstall, LaunchOutsideAndControlCharactersAreRefused) {
    spill(root_ / "outside" / "program.sh", "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\n",
          std::filesystem::perms(0755));
    std::filesystem::create_directory_symlink(root_ / "outside", app() / "linked");
    offer();
    const std::string outsideProgram = (root_ / "outside" / "program.sh").string();
    for (const std::string& launch :
         {std::string("../outside/program.sh"), outsideProgram, std::string("bin/../../outside/program.sh"),
          std::string("C:\\program.sh"), std::string("linked/program.sh"), std::string("./"), std::string("bin"),
          std::string("bin/missing.exe")}) {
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

    // "a\0b.txt" as stored (the name lies outside the archive's checksums).
    const auto package = root_ / "packages" / "zelkvpn-win-2.0.0.zip";
    std::string bytes = writeZip(package, {{"bin/xray.exe", "new xray"}, {"a_b.txt", "hidden"}});
    for (size_t at = bytes.find("a_b.txt"); at != std::string::npos; at = bytes.find("a_b.txt", at)) bytes[at + 1] = '\0';
    std::ofstream(package, std::ios::binary | std::ios::trunc) << bytes;
    spill(app() / "updating.lock", "updating");
    expectRefused(run(args()), "unzip: unsafe path in zip: a\\0b.txt");
    EXPECT_EQ(snapshot(app()), before);
    EXPECT_FALSE(std::filesystem::exists(app() / "a b.txt"));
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
