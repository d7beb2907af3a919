#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "common/update/install_record.h"
#include "install.h"
#include "rollback.h"
#include "support/scratch_dir.h"
#include "updater_log.h"

namespace zelk::updater {
namespace {

using namespace std::chrono_literals;
using Op = ChangeRecord::Entry::Op;

TEST(UpdaterRecord, ReadsOnlyWhatAnInstallWrites) {
    const std::string h(kChangeRecordHeader);
    const std::string v1(kChangeRecordHeaderV1);
    struct Case {
        std::string text;
        size_t entries;  // with refused = false
        bool refused = false;
    };
    const Case cases[] = {
        {h, 0},
        {h + "mkdir\tplugins\ncreate\tplugins/a.dll\nreplace\tbin/xray.exe\txray.exe.zelk-new-0a1b2c3d\n", 3},
        {h + "aside\tupdater-ui/zelk-updaterui.exe\tzelk-updaterui.exe.zelk-old-2\tzelk-updaterui.exe.zelk-new-00\n", 1},
        // The last line was being written when the run ended: its change was never made.
        {h + "create\ta.dll\nreplace\tbin/xr", 1},
        {h + "create\ta.dll", 0},
        // A record of the first format, which kept no fresh names.
        {v1 + "mkdir\tplugins\nreplace\tbin/xray.exe\naside\tupdater-ui/a.exe\ta.exe.zelk-old\n", 3},
        {v1 + "replace\tbin/xray.exe\txray.exe.zelk-new-00\n", 0, true},
        {h + "replace\tbin/xray.exe\n", 0, true},
        {"zelk-update change record 3\ncreate\ta.dll\n", 0, true},
        {"", 0, true},
        {h + "delete\ta.dll\n", 0, true},
        {h + "create\t../outside.dll\n", 0, true},
        {h + "create\t/etc/passwd\n", 0, true},
        {h + "create\tC:\\evil.dll\n", 0, true},
        {h + "replace\t.zelk-rollback/record\trecord.zelk-new-00\n", 0, true},
        {h + "create\ta.dll\textra\n", 0, true},
        {h + "replace\tbin/xray.exe\t../xray.exe.zelk-new-00\n", 0, true},
        {h + "replace\tbin/xray.exe\tother.exe.zelk-new-00\n", 0, true},
        {h + "replace\tbin/xray.exe\t./xray.exe.zelk-new-00\n", 0, true},
        {h + "aside\tupdater-ui/a.exe\t../../a.exe\ta.exe.zelk-new-00\n", 0, true},
        {h + "aside\tupdater-ui/a.exe\tb.exe.zelk-old\ta.exe.zelk-new-00\n", 0, true},
        {h + "aside\tupdater-ui/a.exe\ta.exe.zelk-old\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseChangeRecord(c.text);
        ASSERT_EQ(parsed.ok(), !c.refused);
        if (!c.refused) {
            EXPECT_EQ(parsed->size(), c.entries);
        }
    }
    const auto entries = *parseChangeRecord(cases[2].text);
    EXPECT_EQ(entries[0].op, Op::moveAside);
    EXPECT_EQ(entries[0].path, (std::vector<std::string>{"updater-ui", "zelk-updaterui.exe"}));
    EXPECT_EQ(entries[0].freshName, "zelk-updaterui.exe.zelk-new-00");
    EXPECT_EQ(encodeChange(entries[0]), cases[2].text.substr(h.size()));
}

class UpdaterRollback : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initLogger((root_ / "logdir").string()).open); }
    void TearDown() override { closeLogger(); }
    void put(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
        std::map<std::string, std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().lexically_relative(dir).string()] = e.is_symlink()
                                                                 ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                                             : e.is_directory()
                                                                 ? "/"
                                                                 : std::string(std::istreambuf_iterator<char>(in),
                                                                               std::istreambuf_iterator<char>());
        }
        return out;
    }
    update::Folder open(const std::filesystem::path& p) {
        auto folder = update::Folder::open(p, update::FolderAccess::write);
        EXPECT_TRUE(folder) << folder.error().message();
        return folder ? std::move(*folder) : update::Folder();
    }

    testing::ScratchDir scratch_{"rollback"};
    const std::filesystem::path root_ = scratch_.path();
    const std::filesystem::path tree_ = root_ / "payload";
    const std::filesystem::path app_ = root_ / "app";
};

// A run that ends half way (here: its record dropped without a rollback, as at the end of the
// process) leaves a record nobody holds; the next run takes it over and puts everything back,
// while a record a run still holds is left alone.
TEST_F(UpdaterRollback, ARecordLeftHalfWayIsPutBackByTheNextRun) {
    put(tree_ / "a.dll", "new a");
    put(tree_ / "bin" / "xray.exe", "new xray");
    put(tree_ / "new" / "b.dll", "new b");
    put(tree_ / "z.exe", "new z");
    put(app_ / "bin" / "xray.exe", "old xray");
    put(app_ / "settings.ini", "kept");
    std::filesystem::create_directories(app_ / "z.exe");  // the copy fails at the last file
    const auto before = tree(app_);
    const update::Folder payload = open(tree_);
    const update::Folder app = open(app_);

    {
        auto record = ChangeRecord::begin(app);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::inUse);
        auto resumed = ChangeRecord::resume(app);
        ASSERT_FALSE(resumed);
        EXPECT_EQ(resumed.error().code(), update::kRecordInUse);
        EXPECT_FALSE(ChangeRecord::begin(app));
        EXPECT_FALSE(copyDir(payload, app, *record, {3, 10ms}));
        EXPECT_EQ(record->size(), 4u);  // a.dll, xray.exe, the new folder and its file
    }
    EXPECT_NE(tree(app_), before);
    EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::interrupted);

    auto resumed = ChangeRecord::resume(app);
    ASSERT_TRUE(resumed && *resumed) << (resumed ? "no record" : resumed.error().message());
    ASSERT_TRUE((*resumed)->rollBack({3, 10ms}));
    EXPECT_EQ(tree(app_), before);
    EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::none);
    auto none = ChangeRecord::resume(app);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// A record folder whose record is gone (the run ended in the clean-up after its commit) is work
// left too: the next run clears it, and leaves the installed files as they are.
TEST_F(UpdaterRollback, ACleanUpCutShortIsFinishedByTheNextRun) {
    put(app_ / "bin" / "xray.exe", "new xray");
    put(app_ / ".zelk-rollback" / "files" / "bin" / "xray.exe", "old xray");
    std::filesystem::create_directories(app_ / ".zelk-rollback" / "files" / "plugins");
    EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::interrupted);
    const update::Folder app = open(app_);
    auto resumed = ChangeRecord::resume(app);
    ASSERT_TRUE(resumed && *resumed);
    EXPECT_FALSE((*resumed)->hasRecord());
    ASSERT_TRUE((*resumed)->rollBack({3, 10ms}));
    EXPECT_EQ(tree(app_), (std::map<std::string, std::string>{{"bin", "/"}, {"bin/xray.exe", "new xray"}}));
    EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::none);
}

// A record that names a path through a link, anywhere (the program folder, the kept files), is
// refused whole: nothing inside the folder or outside it changes, not even the changes the
// record names without a link.
TEST_F(UpdaterRollback, ARecordNamingALinkIsRefusedWhole) {
    const auto outside = root_ / "outside";
    const std::string h(kChangeRecordHeader);
    struct Case {
        const char* what;
        std::string record;
        std::function<void()> plant;
        std::string refused;  // the path named in the refusal, below root_
    };
    const Case cases[] = {
        {"a folder of the program folder", h + "create\ta.dll\ncreate\tsub/victim.txt\n",
         [&] { std::filesystem::create_directory_symlink(outside, app_ / "sub"); }, "app/sub"},
        {"the file itself", h + "create\ta.dll\ncreate\tvictim.txt\n",
         [&] { std::filesystem::create_symlink(outside / "victim.txt", app_ / "victim.txt"); }, "app/victim.txt"},
        {"a folder of the kept files", h + "create\ta.dll\nreplace\tbin/victim.txt\tvictim.txt.zelk-new-00\n",
         [&] {
             std::filesystem::create_directories(app_ / ".zelk-rollback" / "files");
             std::filesystem::create_directory_symlink(outside, app_ / ".zelk-rollback" / "files" / "bin");
         },
         "app/.zelk-rollback/files/bin"},
        {"a kept file", h + "create\ta.dll\nreplace\tbin/victim.txt\tvictim.txt.zelk-new-00\n",
         [&] {
             std::filesystem::create_directories(app_ / ".zelk-rollback" / "files" / "bin");
             std::filesystem::create_symlink(outside / "victim.txt",
                                             app_ / ".zelk-rollback" / "files" / "bin" / "victim.txt");
         },
         "app/.zelk-rollback/files/bin/victim.txt"},
        {"the fresh name beside a file", h + "create\ta.dll\nreplace\tbin/victim.txt\tvictim.txt.zelk-new-00\n",
         [&] { std::filesystem::create_symlink(outside / "victim.txt", app_ / "bin" / "victim.txt.zelk-new-00"); },
         "app/bin/victim.txt.zelk-new-00"},
        {"an aside name", h + "create\ta.dll\naside\tbin/victim.txt\tvictim.txt.zelk-old\tvictim.txt.zelk-new-00\n",
         [&] { std::filesystem::create_symlink(outside / "victim.txt", app_ / "bin" / "victim.txt.zelk-old"); },
         "app/bin/victim.txt.zelk-old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(app_);
        std::filesystem::remove_all(outside);
        put(outside / "victim.txt", "another program's file");
        put(app_ / "a.dll", "written by the install");
        put(app_ / "bin" / "victim.txt", "the program's file");
        c.plant();
        put(app_ / ".zelk-rollback" / "record", c.record);
        const auto appBefore = tree(app_);
        const auto outsideBefore = tree(outside);

        const update::Folder app = open(app_);
        auto resumed = ChangeRecord::resume(app);
        ASSERT_TRUE(resumed && *resumed) << (resumed ? "no record" : resumed.error().message());
        const auto st = (*resumed)->rollBack({3, 10ms});
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "link or junction in the program folder: " + (root_ / c.refused).string() +
                                            " (an update follows no links)");
        EXPECT_EQ(tree(app_), appBefore);
        EXPECT_EQ(tree(outside), outsideBefore);
    }
}

}  // namespace
}  // namespace zelk::updater
