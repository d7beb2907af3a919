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
    struct Case {
        std::string text;
        size_t entries;  // with refused = false
        bool refused = false;
    };
    const Case cases[] = {
        {h, 0},
        {h + "mkdir\tplugins\ncreate\tplugins/a.dll\nreplace\tbin/xray.exe\n", 3},
        {h + "aside\tupdater-ui/zelk-updaterui.exe\tzelk-updaterui.exe.zelk-old-2\n", 1},
        // The last line was being written when the run ended: its change was never made.
        {h + "create\ta.dll\nreplace\tbin/xr", 1},
        {h + "create\ta.dll", 0},
        {"zelk-update change record 2\ncreate\ta.dll\n", 0, true},
        {"", 0, true},
        {h + "delete\ta.dll\n", 0, true},
        {h + "create\t../outside.dll\n", 0, true},
        {h + "create\t/etc/passwd\n", 0, true},
        {h + "create\tC:\\evil.dll\n", 0, true},
        {h + "replace\t.zelk-rollback/record\n", 0, true},
        {h + "create\ta.dll\textra\n", 0, true},
        {h + "aside\tupdater-ui/a.exe\t../../a.exe\n", 0, true},
        {h + "aside\tupdater-ui/a.exe\tb.exe.zelk-old\n", 0, true},
        {h + "aside\tupdater-ui/a.exe\n", 0, true},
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
            out[e.path().lexically_relative(dir).string()] = e.is_directory()
                                                                 ? "/"
                                                                 : std::string(std::istreambuf_iterator<char>(in),
                                                                               std::istreambuf_iterator<char>());
        }
        return out;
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

    {
        auto record = ChangeRecord::begin(app_);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::inUse);
        auto resumed = ChangeRecord::resume(app_);
        ASSERT_FALSE(resumed);
        EXPECT_EQ(resumed.error().code(), update::kRecordInUse);
        EXPECT_FALSE(ChangeRecord::begin(app_));
        EXPECT_FALSE(copyDir(tree_, app_, *record, {3, 10ms}));
        EXPECT_EQ(record->size(), 4u);  // a.dll, xray.exe (kept), the new folder and its file
    }
    EXPECT_NE(tree(app_), before);
    EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::interrupted);

    auto resumed = ChangeRecord::resume(app_);
    ASSERT_TRUE(resumed && *resumed) << (resumed ? "no record" : resumed.error().message());
    ASSERT_TRUE((*resumed)->rollBack({3, 10ms}));
    EXPECT_EQ(tree(app_), before);
    EXPECT_EQ(update::installRecordState(app_), update::InstallRecordState::none);
    auto none = ChangeRecord::resume(app_);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace zelk::updater
