/*
 * Checks how the program's settings are derived, validated and loaded: DNS server lists, the DNS
 * the TUN adapter and the proxy program get, platform options, loopback listen addresses, app.json
 * over the defaults, and the settings file written and read back. Pure functions are driven by
 * case tables, with each case's input checked against what is stored or the exact error text.
 * ConfigFilesTest builds a fresh temporary tree per test holding data, program and machine
 * folders, and its load() hands all three to loadConfig. Tests that check a logged reason install
 * a log sink that gathers lines into a local vector, clear it before each case and remove the sink
 * before returning.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "core/config/app_config.h"
#include "core/config/settings.h"

namespace zelk::config {
namespace {

namespace fsys = std::filesystem;
using Strings = std::vector<std::string>;

// An entry's surrounding whitespace is trimmed and an IPv4-mapped IPv6 form is stored as dotted
// IPv4, but the error text repeats the entry exactly as given: " 1.1.1" yields "invalid DNS
// server:  1.1.1" with two spaces. Four entries pass and a fifth fails the whole list, while plain
// IPv6, names, leading zeros, empty strings and trailing text are refused.
TEST(ValidateDNS, Table) {
    struct Case {
        Strings in;
        std::string error;  // empty: valid
        Strings stored;
    };
    const Case cases[] = {
        {{}, "", {}},
        {{"1.1.1.1", "8.8.8.8"}, "", {"1.1.1.1", "8.8.8.8"}},
        {{" 1.1.1.1", "9.9.9.9\t"}, "", {"1.1.1.1", "9.9.9.9"}},
        {{"::ffff:1.0.0.1", "::FFFF:8.8.4.4"}, "", {"1.0.0.1", "8.8.4.4"}},
        {{"::ffff:0101:0101"}, "", {"1.1.1.1"}},
        {{"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"}, "", {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"}},
        {{"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"}, "too many DNS servers", {}},
        {{"1.1.1.1", "2606:4700:4700::1111"}, "invalid DNS server: 2606:4700:4700::1111", {}},
        {{"dns.example"}, "invalid DNS server: dns.example", {}},
        {{" 1.1.1"}, "invalid DNS server:  1.1.1", {}},
        {{"01.1.1.1"}, "invalid DNS server: 01.1.1.1", {}},
        {{""}, "invalid DNS server: ", {}},
        {{"1.1.1.1; calc"}, "invalid DNS server: 1.1.1.1; calc", {}},
    };
    // An empty error field means the case must succeed and store the canonical list; otherwise
    // only the message is compared.
    for (const auto& c : cases) {
        auto r = validateDNS(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(*r, c.stored);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(DnsDerivations, Table) {
    const Strings defaults = {"1.1.1.1", "8.8.8.8"};
    struct Case {
        bool protection;
        std::optional<Strings> tunDns;
        Strings tun;    // the platform's TUN DNS list
        Strings proxy;  // the proxy program's servers
    };
    const Strings doh = {"https://1.1.1.1/dns-query", "https://8.8.8.8/dns-query"};
    const Case cases[] = {
        {true, std::nullopt, {"127.0.0.1"}, doh},
        {true, Strings{"9.9.9.9"}, {"127.0.0.1"}, doh},
        {false, std::nullopt, defaults, defaults},
        {false, Strings{}, defaults, defaults},
        {false, Strings{"9.9.9.9"}, {"9.9.9.9"}, {"9.9.9.9"}},
    };
    for (const auto& c : cases) {
        appSettings s;
        s.DNSProtectionEnabled = c.protection;
        s.TunDNS = c.tunDns;
        const Strings base = baseTunDNS(s, defaults);
        EXPECT_EQ(effectiveTunDNS(s, base), c.tun);
        const ProxyDnsOptions proxy = proxyDnsOptions(s, base);
        EXPECT_EQ(proxy.DNSServers, c.proxy);
        // The local resolver is switched on exactly when protection is, and its address and port
        // do not change between cases.
        EXPECT_EQ(proxy.EnableLocalDNS, c.protection);
        EXPECT_EQ(proxy.LocalDNSListen, "127.0.0.1");
        EXPECT_EQ(proxy.LocalDNSPort, 53);
    }
}

// With protection off and no TunDns set, TunDNS is the built-in default list; the other values
// come from the configuration's defaults or from the two fields set here.
TEST(PlatformOptions, FromConfigurationAndSettings) {
    appConfig cfg;
    cfg.Tun2SocksPath = "/opt/zelk/bin/tun2socks.exe";
    cfg.LocalSocksPort = 10900;
    appSettings s;
    s.DNSProtectionEnabled = false;
    const PrepareOptions o = platformOptions(cfg, s);
    EXPECT_EQ(o.Mode, "tun");
    EXPECT_EQ(o.SocksListen, "127.0.0.1");
    EXPECT_EQ(o.SocksPort, 10900);
    EXPECT_EQ(o.TunName, "ZelkVPN");
    EXPECT_EQ(o.TunAddress, "172.19.0.1");
    EXPECT_EQ(o.TunGateway, "172.19.0.1");
    EXPECT_EQ(o.TunDNS, (Strings{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(o.Tun2SocksPath, cfg.Tun2SocksPath);
    EXPECT_TRUE(o.BypassHosts.empty() && o.BypassIPs.empty());
}

TEST(ParseLoopbackListen, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* ip;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:17333", true, "127.0.0.1", 17333},
        {"127.0.0.2:0", true, "127.0.0.2", 0},
        {"localhost:18000", true, "127.0.0.1", 18000},
        {"[::1]:18000", true, "::1", 18000},
        {"0.0.0.0:17333", false, "", 0},
        {":17333", false, "", 0},
        {"192.168.1.10:17333", false, "", 0},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:http", false, "", 0},
        {"127.0.0.1:70000", false, "", 0},
        {"[fe80::1%1]:80", false, "", 0},
    };
    for (const auto& c : cases) {
        const auto r = parseLoopbackListen(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (r) {
            EXPECT_EQ(r->ip, c.ip);
            EXPECT_EQ(r->port, c.port);
        }
    }
}

class ConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps concurrent test processes apart, and remove_all clears
        // whatever a crashed earlier run left; the machine folder is not created here, so
        // loadConfig must cope with it missing.
        root_ = fsys::temp_directory_path() / ("zelk-config-" + std::to_string(::getpid()));
        fsys::remove_all(root_);
        fsys::create_directories(data());
        fsys::create_directories(exe());
    }
    void TearDown() override { fsys::remove_all(root_); }
    fsys::path data() const { return root_ / "appdata" / "ZelkVPN"; }
    fsys::path exe() const { return root_ / "program"; }
    fsys::path machine() const { return root_ / "programdata" / "ZelkVPN"; }
    // The ASSERT ends only this helper on failure; the calling test goes on and loads whatever
    // file is there.
    void writeAppJson(const std::string& text) { ASSERT_TRUE(fs::writeFileAtomic(data() / "app.json", text, 0644)); }
    appConfig load() { return loadConfig(data(), exe(), machine()); }

    fsys::path root_;
};

// Without app.json every path is derived from the folders passed to loadConfig, the executables
// under the program folder's bin.
TEST_F(ConfigFilesTest, DefaultsWithoutAppJson) {
    const appConfig cfg = load();
    EXPECT_EQ(cfg.DataDir, data().string());
    EXPECT_EQ(cfg.XrayPath, (exe() / "bin" / "xray.exe").string());
    EXPECT_EQ(cfg.Tun2SocksPath, (exe() / "bin" / "tun2socks.exe").string());
    EXPECT_EQ(cfg.HTTPListen, "127.0.0.1:17333");
    EXPECT_EQ(cfg.TunDNS, (Strings{"1.1.1.1", "8.8.8.8"}));
}

// Each case overwrites app.json and reloads, so nothing carries over between cases. Keys match
// regardless of case, a non-loopback listen address keeps the default, and a port given as a
// string or fraction keeps 10808 while other keys of the same file, such as TunName "T", still
// apply. Not-JSON leaves every default.
TEST_F(ConfigFilesTest, AppJsonOverlays) {
    struct Case {
        std::string text;
        std::string listen, tunName, dataDir, xray;
        int64_t socksPort;
    };
    const std::string def = data().string();
    const std::string defXray = (exe() / "bin" / "xray.exe").string();
    const std::string inside = (exe() / "tools" / "xray.exe").string();
    const std::string updater = (exe() / "zelk-updater.exe").string();
    const Case cases[] = {
        {R"({"httplisten":"127.0.0.1:18000"})", "127.0.0.1:18000", "ZelkVPN", def, defXray, 10808},
        {R"({"HTTPListen":"0.0.0.0:17333","TunName":"Other"})", "127.0.0.1:17333", "Other", def, defXray, 10808},
        {R"({"LocalSocksPort":"10900","TunName":"T"})", "127.0.0.1:17333", "T", def, defXray, 10808},
        {R"({"LocalSocksPort":10900.5})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        {R"({"LocalSocksPort":10900,"DataDir":"/srv/zelk"})", "127.0.0.1:17333", "ZelkVPN", "/srv/zelk", defXray, 10900},
        {R"({"XrayPath":"/home/user/xray.exe"})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        {R"({"XrayPath":")" + exe().string() + R"(/../evil/xray.exe"})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        // Only the program's own bin/xray.exe: no other file of the program folder, the updater
        // above all, is taken for the proxy program.
        {R"({"XrayPath":")" + inside + R"("})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        {R"({"XrayPath":"tools/xray.exe"})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        {R"({"XrayPath":")" + updater + R"("})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        {R"({"XrayPath":"zelk-updater.exe"})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        {R"({"XrayPath":"bin/xray.exe"})", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
        {R"({"XrayPath":")" + exe().string() + R"(/bin/../bin/xray.exe"})", "127.0.0.1:17333", "ZelkVPN", def, defXray,
         10808},
        {"not json", "127.0.0.1:17333", "ZelkVPN", def, defXray, 10808},
    };
    for (const auto& c : cases) {
        writeAppJson(c.text);
        const appConfig cfg = load();
        EXPECT_EQ(cfg.HTTPListen, c.listen) << c.text;
        EXPECT_EQ(cfg.TunName, c.tunName) << c.text;
        EXPECT_EQ(cfg.DataDir, c.dataDir) << c.text;
        EXPECT_EQ(cfg.XrayPath, c.xray) << c.text;
        EXPECT_EQ(cfg.LocalSocksPort, c.socksPort) << c.text;
    }
}

// Names and addresses that go onto the elevated core's network commands are taken from app.json
// only when they are what the core itself would use; anything else keeps the default.
TEST_F(ConfigFilesTest, AppJsonAdapterNameAndAddressesValidated) {
    // TunName keeps letters, digits, spaces, underscore, dot and hyphen; a quote, an asterisk, a
    // leading space, an empty name or 65 characters restore the default. An empty TunGateway is
    // taken as given, an address with trailing text is not, and LocalSocksListen keeps "::1" and
    // "localhost" verbatim but refuses 0.0.0.0.
    struct Case {
        std::string text;
        std::string tunName, tunAddress, tunGateway, socksListen;
    };
    const Case cases[] = {
        {R"({"TunName":"Wi","TunAddress":"10.9.0.1","TunGateway":""})", "Wi", "10.9.0.1", "", "127.0.0.1"},
        {R"({"TunName":"Zelk VPN_2.a-b"})", "Zelk VPN_2.a-b", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {R"({"TunName":"Zelk'VPN"})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {R"({"TunName":"ZelkVPN*"})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {R"({"TunName":" ZelkVPN"})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {R"({"TunName":""})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {"{\"TunName\":\"" + std::string(65, 'a') + "\"}", "ZelkVPN", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {R"({"TunAddress":"172.19.0.1 & calc","TunGateway":"x"})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {R"({"LocalSocksListen":"0.0.0.0"})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "127.0.0.1"},
        {R"({"LocalSocksListen":"::1"})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "::1"},
        {R"({"LocalSocksListen":"localhost"})", "ZelkVPN", "172.19.0.1", "172.19.0.1", "localhost"},
    };
    for (const auto& c : cases) {
        writeAppJson(c.text);
        const appConfig cfg = load();
        EXPECT_EQ(cfg.TunName, c.tunName) << c.text;
        EXPECT_EQ(cfg.TunAddress, c.tunAddress) << c.text;
        EXPECT_EQ(cfg.TunGateway, c.tunGateway) << c.text;
        EXPECT_EQ(cfg.LocalSocksListen, c.socksListen) << c.text;
    }
}

// A list with any bad entry is dropped whole in favour of the defaults and logs one line ending in
// the validator's reason, while an empty list stays empty and logs nothing.
TEST_F(ConfigFilesTest, AppJsonDnsListValidated) {
    struct Case {
        const char* text;
        Strings want;
        const char* dropped;  // the reason logged, else ""
    };
    const Case cases[] = {
        {R"({"TunDNS":[" 9.9.9.9","::ffff:1.0.0.1"]})", {"9.9.9.9", "1.0.0.1"}, ""},
        {R"({"TunDNS":[]})", {}, ""},
        {R"({"TunDNS":["9.9.9.9","dns.example"]})", {"1.1.1.1", "8.8.8.8"}, "invalid DNS server: dns.example"},
    };
    std::vector<std::string> lines;
    // The lambda holds a reference to the local vector, so the sink must be replaced before the
    // function returns.
    log::setSink([&lines](std::string_view line) { lines.emplace_back(line); });
    for (const auto& c : cases) {
        lines.clear();
        writeAppJson(c.text);
        EXPECT_EQ(load().TunDNS, c.want) << c.text;
        if (std::string(c.dropped).empty()) {
            EXPECT_TRUE(lines.empty()) << c.text;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.text;
            EXPECT_TRUE(lines[0].ends_with(" config: TunDNS ignored: " + std::string(c.dropped) + "\n")) << lines[0];
        }
    }
    log::setSink({});
}

// DataDir names where the elevated core reads, moves and deletes the user's files: only a folder
// of the user's outside the machine folder, reached through no link. The user is whoever owns the
// default data folder, also when the core runs as root for another user's APPDATA.
TEST_F(ConfigFilesTest, AppJsonDataDirValidated) {
    // The ownership cases need chown and setresuid, which only an effective uid of 0 may call, so
    // they are added only then.
    const bool root = ::geteuid() == 0;
    fsys::create_directories(root_ / "real" / "inner");
    // The link points at a real folder, so only the link in the path, not a missing target, can
    // cause the refusals.
    fsys::create_directory_symlink(root_ / "real", root_ / "linked");
    fsys::create_directories(machine() / "users" / "0");
    fsys::create_directories(root_ / "theirs");
    fsys::create_directories(root_ / "nobodys");
    if (root) {
        ASSERT_EQ(::chown((root_ / "nobodys").c_str(), 65534, 65534), 0);
    }
    struct Case {
        std::string dataDir;
        bool taken;
        const char* why;  // in the log line when refused
        bool dataOwnedByNobody = false;
    };
    const std::string r = root_.string();
    // A trailing slash is taken and then stripped from the stored value, and a folder that does
    // not exist yet is taken. The machine folder is recognised without regard to letter case and
    // after resolving . and .., and a path below a link is refused even when its end is missing.
    std::vector<Case> cases = {
        {r + "/real/inner", true, ""},
        {r + "/real/inner/", true, ""},
        {r + "/real/missing/deeper", true, ""},
        {machine().string(), false, "lies in the machine folder"},
        {machine().string() + "/users/0", false, "lies in the machine folder"},
        {r + "/programdata/zelkvpn", false, "lies in the machine folder"},
        {r + "/programdata/./ZelkVPN/../ZelkVPN/logs", false, "lies in the machine folder"},
        {r + "/linked", false, "runs through a link"},
        {r + "/linked/inner", false, "runs through a link"},
        {r + "/linked/missing", false, "runs through a link"},
    };
    if (root) {
        cases.push_back({r + "/nobodys", false, "belongs to another user (65534)"});
        // The core as the elevated half of a user's token (real uid the user's, effective uid
        // root) for a data folder that is theirs: that user's folders are taken, root's are not.
        cases.push_back({r + "/nobodys", true, "", true});
        cases.push_back({r + "/theirs", false, "belongs to another user (0)", true});
    }
    std::vector<std::string> lines;
    log::setSink([&lines](std::string_view line) { lines.emplace_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dataDir + (c.dataOwnedByNobody ? " (data folder of 65534)" : ""));
        if (root) {
            // The owner of the default data folder is the user whose folders are accepted, so it
            // is reset before every case: 0, or 65534 for the cases marked so.
            ASSERT_EQ(::chown(data().c_str(), c.dataOwnedByNobody ? 65534 : 0, 0), 0);
        }
        lines.clear();
        writeAppJson(json::dumpCompact(json::Json{{"DataDir", c.dataDir}}));
        if (c.dataOwnedByNobody) {
            // Only the real uid changes; the effective uid stays 0, so the next call can restore
            // it and the chowns of later cases still work.
            ASSERT_EQ(::setresuid(65534, -1, -1), 0);
        }
        const appConfig cfg = load();
        if (c.dataOwnedByNobody) {
            ASSERT_EQ(::setresuid(0, -1, -1), 0);
        }
        if (c.taken) {
            std::string want = c.dataDir;
            if (want.back() == '/') want.pop_back();
            EXPECT_EQ(cfg.DataDir, want);
            EXPECT_TRUE(lines.empty()) << (lines.empty() ? std::string() : lines.front());
        } else {
            EXPECT_EQ(cfg.DataDir, data().string());
            ASSERT_EQ(lines.size(), 1u);
            // The log line quotes DataDir as written in app.json and then gives the reason.
            EXPECT_NE(lines[0].find("config: DataDir \"" + c.dataDir + "\" ignored: "), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
        }
    }
    log::setSink({});
}

// app.json is the user's file: a link in its place, or a data folder that is a link, is not read.
TEST_F(ConfigFilesTest, AppJsonIsReadThroughNoLink) {
    // A link in place of app.json is not read, then a data folder that is itself a link; the last
    // step shows the same content is read from a plain file, so the first two fell back because of
    // the link.
    fsys::create_directories(root_ / "elsewhere");
    ASSERT_TRUE(fs::writeFileAtomic(root_ / "elsewhere" / "app.json", R"({"HTTPListen":"127.0.0.1:18000"})", 0644));
    fsys::create_symlink(root_ / "elsewhere" / "app.json", data() / "app.json");
    EXPECT_EQ(load().HTTPListen, "127.0.0.1:17333");
    fsys::remove_all(data());
    fsys::create_directory_symlink(root_ / "elsewhere", data());
    EXPECT_EQ(load().HTTPListen, "127.0.0.1:17333");
    // remove deletes only the link, leaving the target folder and its file, and the real folder is
    // then made in its place.
    fsys::remove(data());
    fsys::create_directories(data());
    writeAppJson(R"({"HTTPListen":"127.0.0.1:18000"})");
    EXPECT_EQ(load().HTTPListen, "127.0.0.1:18000");
}

// A missing file yields the defaults. Saving writes two-space indented JSON without a final
// newline and with owner read and write only; an unset list is saved as null.
TEST_F(ConfigFilesTest, SettingsFileRoundTrip) {
    const fsys::path path = data() / "settings.json";
    EXPECT_EQ(loadSettings(path), appSettings{});  // missing: defaults

    ASSERT_TRUE(saveSettings(path, appSettings{}));
    EXPECT_EQ(fs::readFile(path).value(),
              "{\n  \"killSwitchEnabled\": true,\n  \"dnsProtectionEnabled\": true,\n  \"tunDns\": null\n}");
    EXPECT_EQ(fsys::status(path).permissions() & fsys::perms::all, fsys::perms::owner_read | fsys::perms::owner_write);

    // An empty list is kept as [] rather than null, and reading it back gives an equal value.
    const appSettings set{false, true, Strings{}};
    ASSERT_TRUE(saveSettings(path, set));
    EXPECT_EQ(fs::readFile(path).value(),
              "{\n  \"killSwitchEnabled\": false,\n  \"dnsProtectionEnabled\": true,\n  \"tunDns\": []\n}");
    EXPECT_EQ(loadSettings(path), set);

    struct Case {
        const char* text;
        appSettings want;
    };
    // Keys match regardless of case and unknown keys are skipped; a value of the wrong type keeps
    // only that field's default while the rest is read, and broken JSON gives all defaults.
    const Case cases[] = {
        {R"({"KILLSWITCHENABLED":false,"tunDns":["9.9.9.9"],"extra":1})", {false, true, Strings{"9.9.9.9"}}},
        {R"({"killSwitchEnabled":"no","dnsProtectionEnabled":false})", {true, false, std::nullopt}},
        {R"({"tunDns":null})", {}},
        {"{broken", {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::writeFileAtomic(path, c.text, 0600));
        EXPECT_EQ(loadSettings(path), c.want) << c.text;
    }
}

// A hand-edited DNS list gets the API's check: canonical entries, or no list (the default) and
// one log line with the reason.
TEST_F(ConfigFilesTest, SettingsFileDnsListValidated) {
    // A refused list leaves TunDNS unset, that is the default, while dnsProtectionEnabled from the
    // same file is still read; the log prefix names settings.json instead of app.json.
    const fsys::path path = data() / "settings.json";
    struct Case {
        const char* tunDns;
        Strings want;         // the list taken, when valid
        const char* dropped;  // the reason logged when it is not, else ""
    };
    const Case cases[] = {
        {R"([" 8.8.8.8","::ffff:1.1.1.1\t"])", {"8.8.8.8", "1.1.1.1"}, ""},
        {"[]", {}, ""},
        {R"(["1.1.1.1","8.8.8.999"])", {}, "invalid DNS server: 8.8.8.999"},
        {R"(["2606:4700:4700::1111"])", {}, "invalid DNS server: 2606:4700:4700::1111"},
        {R"(["1.1.1.1","1.0.0.1","8.8.8.8","8.8.4.4","9.9.9.9"])", {}, "too many DNS servers"},
    };
    std::vector<std::string> lines;
    log::setSink([&lines](std::string_view line) { lines.emplace_back(line); });
    for (const auto& c : cases) {
        lines.clear();
        const std::string text = std::string(R"({"dnsProtectionEnabled":false,"tunDns":)") + c.tunDns + "}";
        ASSERT_TRUE(fs::writeFileAtomic(path, text, 0600));
        const appSettings s = loadSettings(path);
        EXPECT_FALSE(s.DNSProtectionEnabled) << text;  // the rest of the file is still taken
        if (std::string(c.dropped).empty()) {
            EXPECT_EQ(s.TunDNS, std::optional<Strings>(c.want)) << text;
            EXPECT_TRUE(lines.empty()) << text;
        } else {
            EXPECT_EQ(s.TunDNS, std::nullopt) << text;
            ASSERT_EQ(lines.size(), 1u) << text;
            EXPECT_TRUE(lines[0].ends_with(" settings: tunDns in settings.json ignored: " + std::string(c.dropped) + "\n"))
                << lines[0];
        }
    }
    log::setSink({});
}

}  // namespace
}  // namespace zelk::config
