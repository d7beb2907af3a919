// The app's reading of the core's network journal: the DNS changes and the firewall profiles it
// names, read from text the core's own writer made; the file opened only as a regular file of
// bounded size, without following a link; and which adapters and registrations the automatic
// clean-up resets from it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/services/network_journal.h"
#include "app/services/network_protection_service.h"
#include "app/services/no_follow_read.h"
#include "common/fs/files.h"
#include "core/platform/windows/change_journal.h"

namespace zelk::app {
namespace {

namespace stdfs = std::filesystem;

zelk::platform::NetworkRecord recordWithDns() {
    zelk::platform::NetworkRecord r;
    r.tun = {"ZelkVPN", true, "172.19.0.1"};
    r.dns.adapters = {{"Kat\u2019s Wi-Fi", {}, false}, {"Ethernet", {"9.9.9.9", "149.112.112.112"}, true}};
    r.dns.dohAdded = {"8.8.8.8"};
    r.dns.dohReplaced = {{"1.1.1.1", {"https://cloudflare-dns.com/dns-query", true, false}}};
    r.dns.tunnelServers = {"127.0.0.1"};
    r.ipv6Off = {"Ethernet 2"};
    r.killSwitch.rules = true;
    r.killSwitch.profiles = {
        {"Domain", "NotConfigured", "Block"}, {"Private", "True", "Allow"}, {"Public", "False", "NotConfigured"}};
    return r;
}

const QList<JournalFirewallProfile> kRecordedProfiles{
    {"Domain", "NotConfigured", "Block"}, {"Private", "True", "Allow"}, {"Public", "False", "NotConfigured"}};

TEST(NetworkJournal, ReadsTheDnsChangesTheCoreWrote) {
    struct Case {
        const char* name;
        std::string text;
        JournalDns want;
    };
    zelk::platform::NetworkRecord noDns;
    noDns.tun = {"ZelkVPN", false, ""};
    noDns.killSwitch.rules = true;
    const Case cases[] = {
        {"the core's journal",
         zelk::platform::encodeJournal(recordWithDns()),
         {{"Kat\u2019s Wi-Fi", "Ethernet"}, {"127.0.0.1"}, {"8.8.8.8"}}},
        {"a journal without DNS changes", zelk::platform::encodeJournal(noDns), {}},
        {"members in another case",
         R"({"DNS":{"Adapters":[{"ALIAS":"Wi-Fi"}],"TunnelServers":["10.0.0.1"]}})",
         {{"Wi-Fi"}, {"10.0.0.1"}, {}}},
        {"an adapter record without an alias",
         R"({"dns":{"adapters":[{"servers":[]},{"alias":"Wi-Fi"}]}})",
         {{"Wi-Fi"}, {}, {}}},
        {"not JSON", "network journal", {}},
        {"not an object", "[1,2]", {}},
        {"dns not an object", R"({"dns":"Wi-Fi"})", {}},
        {"adapters not a list", R"({"dns":{"adapters":{"alias":"Wi-Fi"},"tunnelServers":["1.1.1.1"]}})", {}},
        {"a server that is not a text", R"({"dns":{"adapters":[{"alias":"Wi-Fi"}],"tunnelServers":[1]}})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JournalDns got = parseJournalDns(c.text);
        EXPECT_EQ(got.adapters, c.want.adapters);
        EXPECT_EQ(got.servers, c.want.servers);
        EXPECT_EQ(got.dohAdded, c.want.dohAdded);
    }
}

// The profiles go into a PowerShell command line as they are: only the cmdlets' own words are
// taken, as the core takes them, and a journal with any other word names none.
TEST(NetworkJournal, ReadsTheFirewallProfilesOnlyInTheCmdletsOwnWords) {
    auto journal = [](const std::string& profiles) {
        return R"({"killSwitch":{"rules":true,"profiles":)" + profiles + "}}";
    };
    zelk::platform::NetworkRecord noProfiles = recordWithDns();
    noProfiles.killSwitch.profiles.clear();
    const struct {
        const char* name;
        std::string text;
        QList<JournalFirewallProfile> want;
    } cases[] = {
        {"the core's journal", zelk::platform::encodeJournal(recordWithDns()), kRecordedProfiles},
        {"no profiles recorded", zelk::platform::encodeJournal(noProfiles), {}},
        {"members in another case",
         R"({"KILLSWITCH":{"Profiles":[{"NAME":"Public","Enabled":"True","defaultoutboundaction":"Allow"}]}})",
         {{"Public", "True", "Allow"}}},
        {"no profiles member", R"({"killSwitch":{"rules":true}})", {}},
        {"a word in another case", journal(R"([{"name":"Public","enabled":"true","defaultOutboundAction":"Allow"}])"), {}},
        {"a command in a word",
         journal(R"([{"name":"Domain","enabled":"True","defaultOutboundAction":"Allow"},)"
                 R"({"name":"Public","enabled":"True","defaultOutboundAction":"Allow; Remove-NetFirewallRule -All"}])"),
         {}},
        {"a profile Windows does not have",
         journal(R"([{"name":"Work","enabled":"True","defaultOutboundAction":"Allow"}])"),
         {}},
        {"a value missing", journal(R"([{"name":"Public","enabled":"True"}])"), {}},
        {"a value that is not a text", journal(R"([{"name":"Public","enabled":true,"defaultOutboundAction":"Allow"}])"), {}},
        {"a record that is not an object", journal(R"(["Public"])"), {}},
        {"profiles not a list", journal(R"({"name":"Public","enabled":"True","defaultOutboundAction":"Allow"})"), {}},
        {"killSwitch not an object", R"({"killSwitch":[]})", {}},
        {"not JSON", "network journal", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseJournalFirewallProfiles(c.text), c.want);
    }
}

// The journal is read as the regular file it must be: a link to another file, a journal behind a
// linked folder, a FIFO (which would block a plain open) and an oversized file are refused, and
// nothing they hold is taken.
TEST(NetworkJournal, ReadsOnlyARegularFileOfBoundedSizeWithoutFollowingLinks) {
    QTemporaryDir dir;
    const stdfs::path root = dir.path().toStdString();
    const stdfs::path machine = root / "ZelkVPN";
    stdfs::create_directories(machine);
    const std::string journal = zelk::platform::encodeJournal(recordWithDns());
    ASSERT_TRUE(fs::writeFileAtomic(machine / kNetworkJournalFileName, journal));
    const stdfs::path planted = root / "planted.json";
    ASSERT_TRUE(fs::writeFileAtomic(planted, journal));

    EXPECT_EQ(readJournalDns(machine / kNetworkJournalFileName).adapters, (QStringList{"Kat\u2019s Wi-Fi", "Ethernet"}));
    EXPECT_EQ(readJournalFirewallProfiles(machine / kNetworkJournalFileName), kRecordedProfiles);
    EXPECT_EQ(readJournalDns(machine / "missing.json"), JournalDns{});
    EXPECT_TRUE(readJournalFirewallProfiles(machine / "missing.json").isEmpty());
    auto missing = readRegularFileNoFollow(root / "nowhere" / kNetworkJournalFileName, kNetworkJournalCap);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    stdfs::create_symlink(planted, machine / "linked.json");
    stdfs::create_directory_symlink(machine, root / "LinkedFolder");
    ASSERT_EQ(::mkfifo((machine / "fifo.json").c_str(), 0600), 0);
    stdfs::create_directory(machine / "folder.json");
    {
        std::ofstream big(machine / "big.json");
        big << std::string(kNetworkJournalCap + 1, ' ');
    }
    struct Case {
        stdfs::path path;
        std::string says;
    };
    const Case refused[] = {
        {machine / "linked.json", "is a link"},           {root / "LinkedFolder" / kNetworkJournalFileName, "is a link"},
        {machine / "fifo.json", "is not a regular file"}, {machine / "folder.json", "is not a regular file"},
        {machine / "big.json", "is too large"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path.string());
        auto read = readRegularFileNoFollow(c.path, kNetworkJournalCap);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().message().find(c.says), std::string::npos) << read.error().message();
        EXPECT_EQ(readJournalDns(c.path), JournalDns{});
        EXPECT_TRUE(readJournalFirewallProfiles(c.path).isEmpty());
    }
}

// Which DNS settings the automatic clean-up takes back: only an adapter the journal names, while
// it still has the servers the core switched it to, and a registration the journal says the core
// added, while it is as the core makes it. An adapter whose servers equal the tunnel DNS setting,
// or the core's usual servers, is not the product's for that.
TEST(NetworkJournal, TheCleanUpResetsOnlyWhatTheJournalNames) {
    const QString dnsListing = QStringLiteral(R"([
        {"InterfaceAlias":"Kat\u2019s Wi-Fi","ServerAddresses":["127.0.0.1"]},
        {"InterfaceAlias":"ethernet","ServerAddresses":["127.0.0.1"]},
        {"InterfaceAlias":"Ethernet 2","ServerAddresses":["9.9.9.9","149.112.112.112"]},
        {"InterfaceAlias":"Office LAN","ServerAddresses":["127.0.0.1"]},
        {"InterfaceAlias":"Hotspot","ServerAddresses":["10.1.1.1"]},
        {"InterfaceAlias":"ZelkVPN","ServerAddresses":["127.0.0.1"]}
    ])");
    const QString dohListing = QStringLiteral(R"([
        {"ServerAddress":"8.8.8.8","AllowFallbackToUdp":false,"AutoUpgrade":true},
        {"ServerAddress":"9.9.9.9","AllowFallbackToUdp":false,"AutoUpgrade":true},
        {"ServerAddress":"1.1.1.1","AllowFallbackToUdp":false,"AutoUpgrade":false}
    ])");
    struct Case {
        const char* name;
        JournalDns journal;
        QStringList adapters;
        QStringList doh;
    };
    const Case cases[] = {
        {"no journal", {}, {}, {}},
        {"the adapters and registration the core recorded",
         {{"Kat\u2019s Wi-Fi", "Ethernet", "Hotspot", "ZelkVPN"}, {"127.0.0.1"}, {"8.8.8.8"}},
         {"Kat\u2019s Wi-Fi", "ethernet"},
         {"8.8.8.8"}},
        {"servers changed since the core set them", {{"Kat\u2019s Wi-Fi"}, {"1.1.1.1"}, {}}, {}, {}},
        {"a journal naming no servers", {{"Kat\u2019s Wi-Fi"}, {}, {}}, {}, {}},
        {"a registration changed since", {{}, {}, {"1.1.1.1"}}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = NetworkProtectionService::findLeftovers(dnsListing, dohListing, c.journal);
        EXPECT_EQ(found.adapters, c.adapters);
        EXPECT_EQ(found.dohServers, c.doh);
    }
}

}  // namespace
}  // namespace zelk::app
