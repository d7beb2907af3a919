// The program folder's check on real folders, files and links. The stand-in's administrators are
// root, so the fixtures are made by root (tests run as root here) and handed to another user,
// nobody (65534), or opened to others, one way per case.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/guard/program_folder.h"
#include "common/test_support/root_only.h"

namespace zelk::guard {
namespace {

namespace stdfs = std::filesystem;

constexpr uid_t kNobody = 65534;

// <tmp>/zelk-guard-XXXXXX/Programs/ZelkVPN with the program, a tool in bin/ and a plugin.
struct Fixture {
    Fixture() {
        std::string tmpl = (stdfs::temp_directory_path() / "zelk-guard-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        above = root / "Programs";
        folder = above / "ZelkVPN";
        stdfs::create_directories(folder / "bin");
        stdfs::create_directories(folder / "platforms");
        write(folder / "zelk_vpn.exe", 0755);
        write(folder / "bin" / "xray.exe", 0755);
        write(folder / "platforms" / "qwindows.dll", 0644);
        for (const auto& dir : {root, above, folder, folder / "bin", folder / "platforms"}) ::chmod(dir.c_str(), 0755);
    }
    ~Fixture() { stdfs::remove_all(root); }
    static void write(const stdfs::path& p, mode_t mode) {
        std::ofstream(p) << "program";
        ::chmod(p.c_str(), mode);
    }

    stdfs::path root, above, folder;
};

TEST(ProgramFolder, OnlyAdministratorsMayChangeItOrWhatLeadsToIt) {
    ZELK_SKIP_UNLESS_ROOT("the fixtures are handed to another user");
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::string error;         // "" when the folder passes; else a part of the error
        std::string checked = "";  // the path given, relative to root; "" for the program folder
    };
    const Case cases[] = {
        {"unpacked by an administrator", [](Fixture&) {}, ""},
        {"named with a trailing slash", [](Fixture&) {}, "", "Programs/ZelkVPN/"},
        {"the folder owned by another user", [](Fixture& f) { EXPECT_EQ(::chown(f.folder.c_str(), kNobody, kNobody), 0); },
         "ZelkVPN is owned by uid 65534"},
        {"a tool owned by another user",
         [](Fixture& f) { EXPECT_EQ(::chown((f.folder / "bin/xray.exe").c_str(), kNobody, 0), 0); },
         "bin/xray.exe is owned by uid 65534"},
        {"a plugin others may write",
         [](Fixture& f) { EXPECT_EQ(::chmod((f.folder / "platforms/qwindows.dll").c_str(), 0646), 0); },
         "qwindows.dll can be written by others"},
        {"a sub-folder its group may write", [](Fixture& f) { EXPECT_EQ(::chmod((f.folder / "bin").c_str(), 0775), 0); },
         "bin can be written by others"},
        {"a link inside", [](Fixture& f) { stdfs::create_symlink("/etc/hostname", f.folder / "bin" / "wintun.dll"); },
         "wintun.dll is a symbolic link"},
        {"the folder reached through a link",
         [](Fixture& f) { stdfs::create_directory_symlink(f.folder, f.root / "Shortcut"); }, "Shortcut is a symbolic link",
         "Shortcut"},
        {"a folder above others may write", [](Fixture& f) { EXPECT_EQ(::chmod(f.above.c_str(), 0777), 0); },
         "Programs can be written by others"},
        {"a folder above others may write, with the sticky bit",
         [](Fixture& f) { EXPECT_EQ(::chmod(f.above.c_str(), 01777), 0); }, ""},
        {"a folder above owned by another user",
         [](Fixture& f) { EXPECT_EQ(::chown(f.above.c_str(), kNobody, kNobody), 0); }, "Programs is owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        const Status st = checkAdminOnlyFolder(c.checked.empty() ? f.folder : f.root / c.checked);
        if (c.error.empty()) {
            EXPECT_TRUE(st) << st.error().message();
        } else {
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
        }
    }
}

}  // namespace
}  // namespace zelk::guard
