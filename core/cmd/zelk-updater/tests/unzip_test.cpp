#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/scratch_dir.h"
#include "support/zip_builder.h"
#include "unzip.h"

namespace zelk::updater {
namespace {

using testing::ZipEntry;

TEST(UpdaterUnzipNames, SafeEntryPaths) {
    struct Case {
        const char* name;
        std::vector<std::string> components;  // empty with refused = true: refused
        bool refused = false;
    };
    const Case cases[] = {
        {"zelk_vpn.exe", {"zelk_vpn.exe"}},
        {"bin/xray.exe", {"bin", "xray.exe"}},
        {"bin\\tun2socks.exe", {"bin", "tun2socks.exe"}},
        {"a//b/./c", {"a", "b", "c"}},
        {"data/", {"data"}},
        {"./", {}},
        {"a/..data/b", {"a", "..data", "b"}},
        {"con_d/x", {"con_d", "x"}},
        {"con.d/x", {}, true},
        {"console.txt", {"console.txt"}},
        {"COM10", {"COM10"}},
        {"../evil.txt", {}, true},
        {"..\\evil.txt", {}, true},
        {"C:\\evil.txt", {}, true},
        {"C:evil.txt", {}, true},
        {"\\\\server\\share\\x", {}, true},
        {"/etc/passwd", {}, true},
        {"\\evil.txt", {}, true},
        {"a/../../b", {}, true},
        {"a/../b", {}, true},
        {"..data\\x", {}, true},
        {"...", {}, true},
        {"bin/zelk_vpn.exe.", {}, true},
        {"bin/zelk_vpn.exe ", {}, true},
        {"dir./x", {}, true},
        {"NUL", {}, true},
        {"bin/con.txt", {}, true},
        {"Com1.log", {}, true},
        {"lpt9", {}, true},
        {"AUX .txt", {}, true},
        {"COM\xC2\xB9", {}, true},
        {"CONIN$", {}, true},
        {"file.txt:stream", {}, true},
        {"a<b.txt", {}, true},
        {"a>b.txt", {}, true},
        {"say\"hi\".txt", {}, true},
        {"bin/a|b", {}, true},
        {"what?.txt", {}, true},
        {"bin/*.exe", {}, true},
        {"a<b>|\"?*.txt", {}, true},
        {"tab\there", {}, true},
        {"del\x7f", {}, true},
        {"", {}, true},
    };
    for (const auto& c : cases) {
        auto r = safeEntryPath(c.name);
        if (c.refused) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), std::string("unsafe path in zip: ") + c.name);
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, c.components) << c.name;
        }
    }
}

class UpdaterUnzip : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root_ / "tmp"); }

    Status unpack(const std::vector<ZipEntry>& entries) {
        testing::writeZip(root_ / "tmp" / "update.zip", entries);
        return unpackFile(root_ / "tmp" / "update.zip");
    }
    Status unpackFile(const std::filesystem::path& zip) {
        std::filesystem::remove(root_ / "tmp" / "copy.zip");
        std::filesystem::create_directories(root_ / "tmp" / "payload");
        auto tmp = update::Folder::open(root_ / "tmp", update::FolderAccess::write);
        auto payload = update::Folder::open(root_ / "tmp" / "payload", update::FolderAccess::write);
        if (!tmp || !payload) return Error("cannot open the test's folders");
        auto created = PackageFile::create(*tmp, "copy.zip");
        if (!created) return created.error();
        std::ifstream in(zip, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto st = created->write(bytes); !st) return st;
        return unzip(std::move(*created), *payload);
    }
    std::string read(const std::filesystem::path& rel) {
        std::ifstream in(root_ / "tmp" / "payload" / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    testing::ScratchDir scratch_{"unzip"};
    const std::filesystem::path root_ = scratch_.path();
};

TEST_F(UpdaterUnzip, UnpacksFoldersAndFilesInsideTheTarget) {
    ASSERT_TRUE(unpack({
        {"zelk_vpn.exe", "new runner"},
        {"data/", "", ZipEntry::Kind::Folder},
        {"data\\flutter_assets\\a.json", "{}"},
        {"bin/xray.exe", "xray"},
        {"empty/", "", ZipEntry::Kind::Folder},
        {"bin/xray.exe.bak", "old xray"},
        {"Bin/tun2socks.exe", "bridge"},  // another entry in the same folder, as Windows sees it
    }));
    EXPECT_EQ(read("zelk_vpn.exe"), "new runner");
    EXPECT_EQ(read("data/flutter_assets/a.json"), "{}");
    EXPECT_EQ(read("bin/xray.exe"), "xray");
    EXPECT_EQ(read("bin/xray.exe.bak"), "old xray");
    EXPECT_TRUE(std::filesystem::is_directory(root_ / "tmp" / "payload" / "empty"));
}

// A hostile package writes nothing at all: every name is checked before the first byte.
TEST_F(UpdaterUnzip, HostilePackagesWriteNothing) {
    struct Case {
        std::vector<ZipEntry> entries;
        std::string error;
    };
    const Case cases[] = {
        {{{"ok.txt", "fine"}, {"../evil.txt", "x"}}, "unsafe path in zip: ../evil.txt"},
        {{{"ok.txt", "fine"}, {"..\\evil.txt", "x"}}, "unsafe path in zip: ..\\evil.txt"},
        {{{"ok.txt", "fine"}, {"C:\\evil.txt", "x"}}, "unsafe path in zip: C:\\evil.txt"},
        {{{"ok.txt", "fine"}, {"a/../../evil.txt", "x"}}, "unsafe path in zip: a/../../evil.txt"},
        {{{"ok.txt", "fine"}, {"/tmp/evil.txt", "x"}}, "unsafe path in zip: /tmp/evil.txt"},
        {{{"ok.txt", "fine"}, {"link", "/etc", ZipEntry::Kind::Symlink}}, "symbolic link in zip: link"},
        {{{"ok.txt", "fine"}, {"a<b>|\"?*.txt", "x"}}, "unsafe path in zip: a<b>|\"?*.txt"},
        // Two entries that are one file on Windows: the second would replace the first unchecked.
        {{{"ok.txt", "fine"}, {"zelk_vpn.exe", "a"}, {"ZELK_VPN.EXE", "b"}}, "duplicate entry in zip: ZELK_VPN.EXE"},
        {{{"ok.txt", "fine"}, {"bin/xray.exe", "a"}, {"BIN\\.\\Xray.exe", "b"}}, "duplicate entry in zip: BIN\\.\\Xray.exe"},
        {{{"ok.txt", "fine"}, {"data/\xC3\xA4.txt", "a"}, {"DATA/\xC3\x84.TXT", "b"}},
         "duplicate entry in zip: DATA/\xC3\x84.TXT"},
        {{{"ok.txt", "fine"}, {"data/", "", ZipEntry::Kind::Folder}, {"Data", "b"}}, "duplicate entry in zip: Data"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root_ / "tmp" / "payload");
        const auto st = unpack(c.entries);
        SCOPED_TRACE(c.error);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().message(), c.error);
        EXPECT_FALSE(std::filesystem::exists(root_ / "tmp" / "payload" / "ok.txt"));
        EXPECT_FALSE(std::filesystem::exists(root_ / "evil.txt"));
        EXPECT_FALSE(std::filesystem::exists(root_ / "tmp" / "evil.txt"));
    }
}

// Two entries of exactly one name (the zip writer replaces the first when asked to add such a
// second one, so the archive's names are changed afterwards; they are outside its checksums):
// the zip reader refuses the archive when it opens it.
TEST_F(UpdaterUnzip, EntriesOfOneNameWriteNothing) {
    std::string bytes = testing::writeZip(root_ / "tmp" / "twice.zip",
                                          {{"ok.txt", "fine"}, {"bin/xray.exe", "a"}, {"bin/xray.exF", "b"}});
    for (size_t at = bytes.find("bin/xray.exF"); at != std::string::npos; at = bytes.find("bin/xray.exF", at))
        bytes[at + 11] = 'e';
    std::ofstream(root_ / "tmp" / "twice.zip", std::ios::binary | std::ios::trunc) << bytes;
    const auto st = unpackFile(root_ / "tmp" / "twice.zip");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "File already exists");
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp" / "payload"));
}

// A NUL inside a stored name: the zip reader would hand "a b.txt" over in its place. The name's
// bytes lie outside the archive's checksums, so it is changed after the archive is written.
TEST_F(UpdaterUnzip, ANulInsideANameWritesNothing) {
    for (const std::string name : {"a_b.txt", "bin/x_/c.dll"}) {
        SCOPED_TRACE(name);
        std::string bytes = testing::writeZip(root_ / "tmp" / "nul.zip", {{"ok.txt", "fine"}, {name, "hidden"}});
        for (size_t at = bytes.find(name); at != std::string::npos; at = bytes.find(name, at)) {
            bytes[at + name.find('_')] = '\0';
        }
        std::ofstream(root_ / "tmp" / "nul.zip", std::ios::binary | std::ios::trunc) << bytes;
        std::string shown = name;
        shown.replace(name.find('_'), 1, "\\0");
        const auto st = unpackFile(root_ / "tmp" / "nul.zip");
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "unsafe path in zip: " + shown);
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp" / "payload"));
    }
}

TEST_F(UpdaterUnzip, DamagedArchives) {
    std::ofstream(root_ / "tmp" / "not.zip") << "this is not a zip archive";
    const auto notZip = unpackFile(root_ / "tmp" / "not.zip");
    ASSERT_FALSE(notZip);
    EXPECT_EQ(notZip.error().message(), "Not a zip archive");

    // One flipped byte in the stored data: the reader's CRC check catches it.
    testing::writeZip(root_ / "tmp" / "good.zip", {{"a.txt", std::string(1000, 'a'), ZipEntry::Kind::File, true}});
    std::fstream f(root_ / "tmp" / "good.zip", std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = bytes.find(std::string(1000, 'a')) + 500;
    ASSERT_LT(at, bytes.size());
    f.seekp(static_cast<std::streamoff>(at));
    f.put(static_cast<char>(bytes[at] ^ 1));
    f.close();
    const auto damaged = unpackFile(root_ / "tmp" / "good.zip");
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().message().find("a.txt"), std::string::npos) << damaged.error().message();
}

}  // namespace
}  // namespace zelk::updater
