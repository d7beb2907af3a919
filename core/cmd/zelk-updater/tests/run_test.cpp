#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "common/test_support/env_guard.h"
#include "events.h"
#include "run.h"
#include "support/scratch_dir.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

class NoProcesses final : public ProcessControl {
public:
    bool isProcessRunning(std::string_view, const std::filesystem::path&) override { return false; }
    Status killProcess(std::string_view, const std::filesystem::path&) override { return Error("not found"); }
};

class FakeElevation final : public Elevation {
public:
    bool needs = false;
    bool admin = false;
    std::optional<Error> relaunchError;
    int probes = 0;
    std::optional<std::vector<std::string>> relaunchedWith;

    bool needsAdmin(const std::filesystem::path&) override {
        ++probes;
        return needs;
    }
    bool isAdmin() override { return admin; }
    Status relaunchAsAdmin(const std::vector<std::string>& args) override {
        relaunchedWith = args;
        if (relaunchError) return *relaunchError;
        return {};
    }
};

class UpdaterRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(app_ / "updating.lock") << "updating";
        setEventOutput([this](std::string_view line) { events_.emplace_back(line); });
    }
    void TearDown() override {
        setEventOutput({});
        closeLogger();
    }

    int run(bool ui, bool elevated = false) {
        Options o;
        // Plain http fails the URL rule, so a run that gets that far stops without a network.
        o.manifest = "http://localhost/updates/zelkvpn-win/update.json";
        o.appDir = app_.string();
        o.waitFor = "zelk-run-test-none.exe";
        o.ui = ui;
        o.elevated = elevated;
        RunContext ctx{.source = {"localhost", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
                       .processes = processes_,
                       .elevation = elevation_,
                       .timer = systemTimer(),
                       .args = {"--manifest", o.manifest, "--app-dir", o.appDir}};
        return runUpdate(o, ctx);
    }
    bool locked() const { return std::filesystem::exists(app_ / "updating.lock"); }
    std::string log() const {
        std::ifstream in(app_ / "logs" / "updater.log");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    testing::ScratchDir scratch_{"run"};
    const std::filesystem::path app_ = scratch_.path();
    NoProcesses processes_;
    FakeElevation elevation_;
    std::vector<std::string> events_;
};

constexpr const char* kPreparing =
    "ZELK_UPDATER_EVENT {\"type\":\"status\",\"status\":\"Preparing update\",\"detail\":\"Checking update details\"}\n";

TEST_F(UpdaterRun, HandsOverToTheElevatedCopyAndLeavesTheLock) {
    elevation_.needs = true;
    EXPECT_EQ(run(/*ui=*/true), 0);
    ASSERT_TRUE(elevation_.relaunchedWith);
    EXPECT_EQ(*elevation_.relaunchedWith,
              (std::vector<std::string>{"--manifest", "http://localhost/updates/zelkvpn-win/update.json", "--app-dir",
                                        app_.string()}));
    EXPECT_TRUE(locked());
    EXPECT_EQ(events_, std::vector<std::string>{kPreparing});
    const std::string text = log();
    EXPECT_NE(text.find(" zelk-updater started\n"), std::string::npos);
    EXPECT_NE(text.find(" elevation required\n"), std::string::npos);
}

TEST_F(UpdaterRun, FailedElevationRemovesTheLock) {
    elevation_.needs = true;
    elevation_.relaunchError = Error("elevation not supported");
    EXPECT_EQ(run(/*ui=*/false), 1);
    EXPECT_FALSE(locked());
    EXPECT_EQ(events_, std::vector<std::string>{
                           "ZELK_UPDATER_EVENT {\"type\":\"error\",\"message\":\"elevate: elevation not supported\"}\n"});
    EXPECT_NE(log().find(" elevate: elevation not supported\n"), std::string::npos);
}

TEST_F(UpdaterRun, NoElevationWhenElevatedOrAdminOrWritable) {
    struct Case {
        bool needs, admin, elevatedFlag;
        int probes;
    };
    const Case cases[] = {{true, false, true, 0}, {true, true, false, 1}, {false, false, false, 1}};
    for (const auto& c : cases) {
        std::ofstream(app_ / "updating.lock") << "updating";
        events_.clear();
        elevation_ = FakeElevation();
        elevation_.needs = c.needs;
        elevation_.admin = c.admin;
        EXPECT_EQ(run(/*ui=*/false, c.elevatedFlag), 1);
        EXPECT_EQ(elevation_.probes, c.probes);
        EXPECT_FALSE(elevation_.relaunchedWith);
        EXPECT_FALSE(locked());
        ASSERT_EQ(events_.size(), 3u);
        EXPECT_EQ(events_[2],
                  "ZELK_UPDATER_EVENT {\"type\":\"error\",\"message\":\"fetch manifest: invalid scheme: http\"}\n");
    }
}

// Every run, whatever it goes on to do, first removes the temporary folders that killed runs
// left: one that only hands over to the elevated copy, and one refused for its options.
TEST_F(UpdaterRun, EveryRunRemovesTheFoldersOfKilledRuns) {
    const std::filesystem::path temp = app_ / "tmp";
    const zelk::test::EnvGuard tmpdir("TMPDIR", temp.string());
    struct Case {
        const char* name;
        std::function<int()> run;
        int exitCode;
    };
    const Case cases[] = {
        {"hand-over to the elevated copy",
         [&] {
             elevation_.needs = true;
             return run(/*ui=*/false);
         },
         0},
        {"options refused",
         [&] {
             RunContext ctx{.source = {"localhost", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="},
                            .processes = processes_,
                            .elevation = elevation_,
                            .timer = systemTimer()};
             return runUpdate(Options{}, ctx);
         },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path killed = temp / "zelk-updater" / "zelk-update-4242";
        std::filesystem::create_directories(killed / "payload" / "bin");
        std::ofstream(killed / "update.zip") << std::string(4096, 'z');
        std::ofstream(killed / "payload" / "bin" / "xray.exe") << "unpacked";
        std::filesystem::permissions(temp / "zelk-updater", std::filesystem::perms(0700));
        EXPECT_EQ(c.run(), c.exitCode);
        EXPECT_FALSE(std::filesystem::exists(killed));
        EXPECT_FALSE(std::filesystem::exists(temp / "zelk-updater"));
    }
}

// The folder probe of this host: a new file in the folder, removed again.
TEST_F(UpdaterRun, FolderProbe) {
    auto elevation = systemElevation();
    EXPECT_FALSE(elevation->needsAdmin(app_));
    EXPECT_FALSE(elevation->needsAdmin(app_ / "missing"));
    for (const auto& e : std::filesystem::directory_iterator(app_)) {
        EXPECT_EQ(e.path().filename().string().rfind(".zelk-admin-check-", 0), std::string::npos);
    }
    EXPECT_EQ(elevation->isAdmin(), ::geteuid() == 0);
    if (::geteuid() != 0) {
        // Root writes anywhere, so a refused folder exists only for other users.
        ::chmod(app_.c_str(), 0555);
        EXPECT_TRUE(elevation->needsAdmin(app_));
        ::chmod(app_.c_str(), 0755);
    }
    const auto st = elevation->relaunchAsAdmin({"--elevated"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "elevation not supported");
}

}  // namespace
}  // namespace zelk::updater
