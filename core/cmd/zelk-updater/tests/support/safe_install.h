#pragma once
// The fixture of the suites that run the built updater (its test build: the loopback host and
// this build tree's signing key) against cloudsim offering real signed packages, and compare the
// program folder byte for byte (modes and links included) with what it was before, and what
// lies outside it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "common/update/install_record.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace zelk::updater::testing {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spill(const std::filesystem::path& p, const std::string& data, std::filesystem::perms mode = {}) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    if (mode != std::filesystem::perms{}) std::filesystem::permissions(p, mode);
}

inline std::vector<std::string> lines(const std::string& text) {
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
inline Snapshot snapshot(const std::filesystem::path& root) {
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
inline bool stillRuns(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

inline std::string event(const std::string& json) { return "ZELK_UPDATER_EVENT " + json; }
inline std::string statusEvent(const std::string& status, const std::string& detail) {
    return event(R"({"type":"status","status":")" + status + R"(","detail":")" + detail + R"("})");
}

inline const std::string kRollingBack = statusEvent("Rolling back update", "Restoring the previous version");
inline const std::string kRolledBack = statusEvent("Update rolled back", "The previous version was restored");

class UpdaterSafeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"packages", "tmp", "outside"}) std::filesystem::create_directories(root_ / d);
        cloudsim_ = std::make_unique<Child>(ZELK_CLOUDSIM,
                                            std::vector<std::string>{"--port", "0", "--offer-version", "2.0.0", "--packages",
                                                                     (root_ / "packages").string(), "--update-key",
                                                                     ZELK_TEST_SEED_HEX},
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
        writeZip(root_ / "packages" / "zelkvpn-win-2.0.0.zip", entries);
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
    // The run that only finishes an interrupted install: no manifest.
    std::vector<std::string> restoreArgs() const {
        return {"--app-dir", app().string(), "--wait-for", absentProgram(), "--ui=false"};
    }
    Environment env() const {
        return {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", (root_ / "tmp").string()}, {"SSL_CERT_FILE", ZELK_DEV_CA_FILE}};
    }
    ProcessResult run(const std::vector<std::string>& a) { return runProgram(ZELK_TEST_UPDATER, a, env()); }
    // The updater under strace, with the signal injected at the n-th call of the system call:
    // SIGKILL at its entry (the call never runs), SIGSTOP once it has run. Its trace goes to
    // traceFile.
    ProcessResult runInjected(const std::vector<std::string>& a, const std::string& syscall, int n,
                              const char* signal = "SIGKILL", const std::string& traceFile = "/dev/null") {
        return runProgram("/usr/bin/strace", straceArgs(a, syscall, n, signal, traceFile), tracedEnv());
    }
    // A traced updater: the leak checker of a sanitized build cannot run under ptrace and would
    // turn every traced run into a failure of its own.
    Environment tracedEnv() const {
        Environment e = env();
        e["ASAN_OPTIONS"] = "detect_leaks=0";
        return e;
    }
    std::vector<std::string> straceArgs(const std::vector<std::string>& a, const std::string& syscall, int n,
                                        const char* signal, const std::string& traceFile) const {
        std::vector<std::string> s = {"-qq",
                                      "-o",
                                      traceFile,
                                      "-e",
                                      "trace=" + syscall,
                                      "-e",
                                      "signal=SIGSTOP,SIGCONT",
                                      "-e",
                                      "inject=" + syscall + ":signal=" + signal + ":when=" + std::to_string(n),
                                      ZELK_TEST_UPDATER};
        s.insert(s.end(), a.begin(), a.end());
        return s;
    }
    // What the app does when it starts: a folder with work left by an update is handed to the
    // updater without a manifest.
    std::optional<ProcessResult> recover() {
        const auto state = update::installRecordState(app());
        if (state != update::InstallRecordState::interrupted && state != update::InstallRecordState::needsRepair) {
            return std::nullopt;
        }
        return run(restoreArgs());
    }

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

    ScratchDir scratch_{"safe"};
    const std::filesystem::path root_ = scratch_.path();
    std::unique_ptr<Child> cloudsim_;
    int port_ = 0;
};

}  // namespace zelk::updater::testing
