// The change journal on its own: its file form read back whole, forms it refuses, and the file's
// life from the first change to the last undo.

#include <sys/stat.h>

#include <filesystem>

#include "common/fs/files.h"
#include "core/tests/protection/protected_host.h"

namespace zelk::platform::testing {
namespace {

NetworkRecord fullRecord() {
    NetworkRecord r;
    r.held = true;
    r.armed = true;
    r.tun = {"ZelkVPN 2",
             true,
             "172.19.0.1",
             {"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}", "SWD\\Wintun\\{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}"}};
    r.bypass = {"10.20.0.1", {"198.51.100.7", "198.51.100.8"}, {{"203.0.113.9", "192.168.1.1"}}};
    r.dns.adapters = {{"Kat’s Wi-Fi", {}, false}, {"Ethernet", {"9.9.9.9", "149.112.112.112"}, true}};
    r.dns.dohAdded = {"8.8.8.8"};
    r.dns.dohReplaced = {{"1.1.1.1", {"https://dns.example/dns-query", true, false}}};
    r.dns.tunnelServers = {"127.0.0.1"};
    r.firewall = {true, true};
    r.killSwitch.rules = true;
    r.killSwitch.complete = true;
    r.killSwitch.scope = {{"198.51.100.7"}, "172.19.0.1"};
    r.killSwitch.dhcpServers = {"10.20.0.1"};
    r.killSwitch.ruleIds = {"ZelkVPN-KillSwitch-0f3a9c21be47-BlockIPv4", "ZelkVPN-KillSwitch-0f3a9c21be47-AllowServer"};
    r.killSwitch.profiles = {{"Domain", "True", "NotConfigured"}, {"Private", "False", "Allow"}};
    r.ipv6Off = {"Kat’s Wi-Fi", "Ethernet 2"};
    return r;
}

TEST(ChangeJournal, FileFormReadsBackWhole) {
    const NetworkRecord r = fullRecord();
    const auto back = decodeJournal(encodeJournal(r));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(
        describe(r),
        "host routes to 198.51.100.7 198.51.100.8 203.0.113.9, the TUN adapter \"ZelkVPN 2\", DNS servers of \"Kat’s "
        "Wi-Fi\" \"Ethernet\", DNS-over-HTTPS for 8.8.8.8 1.1.1.1, the DNS firewall rules, IPv6 of \"Kat’s Wi-Fi\" "
        "\"Ethernet 2\", the IPv6 firewall rule, the kill switch's block rules, the firewall profiles' default outbound "
        "action");
    EXPECT_TRUE(NetworkRecord().empty());
    EXPECT_EQ(describe(NetworkRecord()), "nothing");

    // Members in other letter case, missing sections and nulls read as nothing recorded.
    const auto loose = decodeJournal(R"({"HELD":false,"Tun":{"Name":"ZelkVPN"},"dns":null,"ipv6off":["Wi-Fi"]})");
    ASSERT_TRUE(loose) << loose.error().message();
    EXPECT_EQ(loose->tun, (TunRecord{"ZelkVPN", false, ""}));
    EXPECT_EQ(loose->ipv6Off, std::vector<std::string>{"Wi-Fi"});
    EXPECT_TRUE(loose->dns.empty() && loose->bypass.empty());
    // A journal of a version that recorded no adapter identity reads as one without it.
    EXPECT_TRUE(loose->tun.adapter.empty());
    // A journal of the block's earlier form (three block rules under the firewall's mark): its
    // rules are the kill switch's, removed by their display names; so are those of a journal that
    // recorded the block's rules by display name only.
    for (const char* earlierForm : {R"({"firewall":{"killSwitchRules":true}})", R"({"killSwitch":{"rules":true}})"}) {
        const auto earlier = decodeJournal(earlierForm);
        ASSERT_TRUE(earlier) << earlierForm;
        EXPECT_TRUE(earlier->killSwitch.rules);
        EXPECT_TRUE(earlier->killSwitch.legacyRules);
        EXPECT_TRUE(earlier->killSwitch.profiles.empty());
    }

    for (const char* bad :
         {"", "[]", "{\"held\":\"yes\"}", "{\"tun\":[]}", "{\"dns\":{\"adapters\":[1]}}",
          "{\"dns\":{\"adapters\":[{\"servers\":[]}]}}", "{\"bypass\":{\"leftover\":[{\"ip\":\"1.2.3.4\"}]}}",
          "{\"dns\":{\"dohReplaced\":[{\"server\":\"1.1.1.1\",\"autoUpgrade\":1}]}}", "{\"ipv6Off\":[3]}",
          // The TUN name decides which adapter a repair removes: only names the core gives.
          "{\"tun\":{\"name\":\"Wi*\"}}", "{\"tun\":{\"name\":\" Ethernet\"}}", "{\"killSwitchArmed\":\"yes\"}",
          // So does the identity: only a Wintun adapter's, whole.
          R"({"tun":{"name":"ZelkVPN","interfaceGuid":"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}"}})",
          R"({"tun":{"name":"ZelkVPN","pnpDeviceId":"SWD\Wintun\{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}"}})",
          R"({"tun":{"name":"ZelkVPN","interfaceGuid":"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}",)"
          R"("pnpDeviceId":"PCI\VEN_8086&DEV_06F0\3&11583659&0&A3"}})",
          R"({"tun":{"name":"ZelkVPN","interfaceGuid":"Wi-Fi","pnpDeviceId":"SWD\Wintun\{A}"}})",
          R"({"tun":{"name":"ZelkVPN","interfaceGuid":7}})", "{\"killSwitch\":{\"profiles\":[{\"enabled\":\"True\"}]}}",
          R"({"killSwitch":{"profiles":[{"name":"Public","enabled":"True","defaultOutboundAction":"Block; rm"}]}})",
          "{\"killSwitch\":{\"servers\":\"1.2.3.4\"}}",
          // The rule names reach the firewall's cmdlets: only names the block gives its rules.
          R"({"killSwitch":{"rules":true,"ruleIds":["ZelkVPN Kill Switch *"]}})",
          R"({"killSwitch":{"rules":true,"ruleIds":["CoreNet-DHCP-Out"]}})",
          R"({"killSwitch":{"rules":true,"ruleIds":["ZelkVPN-KillSwitch-a'; Remove-NetFirewallRule -All; '"]}})"}) {
        EXPECT_FALSE(decodeJournal(bad)) << bad;
    }
}

// Written before each change, not again while nothing changes, removed once nothing is left; a
// later start reads what an earlier one left.
TEST(ChangeJournal, FileLivesFromTheFirstChangeToTheLastUndo) {
    char tmpl[] = "/tmp/zelk-journal-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    const std::filesystem::path path = dir / std::string(kJournalFileName);
    {
        ChangeJournal journal(journalFile(path));
        const auto none = journal.load();
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
        ASSERT_TRUE(journal.update([](NetworkRecord& r) { r.tun = {"ZelkVPN", false, ""}; }));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(fs::readFile(path).value(), encodeJournal(journal.current()));
        ASSERT_TRUE(journal.update([](NetworkRecord& r) { r.ipv6Off = {"Wi-Fi"}; }));
    }
    {
        ChangeJournal next(journalFile(path));
        const auto left = next.load();
        ASSERT_TRUE(left);
        EXPECT_EQ(left->tun.name, "ZelkVPN");
        EXPECT_EQ(left->ipv6Off, std::vector<std::string>{"Wi-Fi"});
        ASSERT_TRUE(next.update([](NetworkRecord& r) { r.tun = {}; }));
        EXPECT_TRUE(fs::fileExists(path));
        ASSERT_TRUE(next.update([](NetworkRecord& r) { r.ipv6Off.clear(); }));
        EXPECT_FALSE(fs::fileExists(path));
        EXPECT_TRUE(next.update([](NetworkRecord&) {}));
    }
    // Text that is no journal is reported, and replaced by the next write.
    ASSERT_TRUE(fs::writeFileAtomic(path, "{\"tun\":"));
    ChangeJournal damaged(journalFile(path));
    EXPECT_FALSE(damaged.load());
    ASSERT_TRUE(damaged.update([](NetworkRecord& r) { r.firewall.dnsRules = true; }));
    EXPECT_TRUE(decodeJournal(fs::readFile(path).value()));

    // Nothing is written while the record stays the same.
    auto disk = std::make_shared<JournalDisk>();
    ChangeJournal counted(std::make_unique<DiskJournal>(disk, std::make_shared<std::atomic<bool>>(false)));
    ASSERT_TRUE(counted.update([](NetworkRecord& r) { r.firewall.ipv6Rule = true; }));
    ASSERT_TRUE(counted.update([](NetworkRecord& r) { r.firewall.ipv6Rule = true; }));
    EXPECT_EQ(disk->count(), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::platform::testing
