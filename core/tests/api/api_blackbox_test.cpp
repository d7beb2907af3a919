// The built zelkvpn-core.exe as a real process, driven over loopback.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>

#include "common/fs/files.h"
#include "common/json/json.h"
#include "common/protect/data_protector.h"
#include "core/tests/connect/core_on_host.h"
#include "core/tests/support/core_process.h"
#include "core/tests/support/http_client.h"

namespace zelk::testing {
namespace {

namespace fsys = std::filesystem;
using json::Json;

constexpr const char* kUser = "d3c1a5e2-7b1f-4c36-9a8e-52f0b7d4c913";
const std::string kLink = std::string("vless://") + kUser +
                          "@srv.example:443?type=tcp&security=reality&pbk=AbC&fp=chrome&sni=www.example.org&sid=ab"
                          "#Imported%20One";

Json parseJson(const std::string& text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Json();
}

fsys::perms modeOf(const fsys::path& p) { return fsys::status(p).permissions() & fsys::perms::all; }

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override { home_.writeAppJson(); }

    // Starts the core of this home and waits until it listens.
    uint16_t start(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        core_ = std::make_unique<CoreProcess>(home_);
        const auto port = core_->waitListening(limit);
        if (!port) ADD_FAILURE() << "core did not start: " << core_->stderrText();
        port_ = port.value_or(0);
        return port_;
    }
    void restart() {
        core_->stop();
        start();
    }
    Json profiles() {
        const auto r = httpGet(port_, "/api/profiles");
        EXPECT_EQ(r.status, 200u);
        return parseJson(r.body);
    }
    HttpReply post(const std::string& target, const Json& body) { return httpPost(port_, target, json::dumpCompact(body)); }
    Json importLink(const std::string& url, const std::string& name = "", const std::string& country = "") {
        const auto r = post("/api/import", Json{{"url", url}, {"name", name}, {"country", country}});
        EXPECT_EQ(r.status, 200u) << r.body;
        return parseJson(r.body);
    }

    CoreHome home_;
    std::unique_ptr<CoreProcess> core_;
    uint16_t port_ = 0;
};

TEST_F(CoreTest, FirstStartCreatesFilesAndSeedsPresets) {
    start();
    // The core's files are in this user's folder of the machine folder, closed to others; the data
    // folder gets none of them.
    const fsys::path data = home_.coreDir();
    EXPECT_EQ(modeOf(home_.protectedDir()), fsys::perms::owner_all);
    EXPECT_EQ(modeOf(home_.protectedDir() / "users"), fsys::perms::owner_all);
    EXPECT_EQ(modeOf(data), fsys::perms::owner_all);
    for (const char* name : {"settings.json", "profiles.dat", "logs", "xray.json"}) {
        EXPECT_FALSE(fsys::exists(home_.dataDir() / name)) << name;
    }
    EXPECT_EQ(modeOf(data / "logs"), fsys::perms::owner_all);
    EXPECT_EQ(modeOf(data / "settings.json"), fsys::perms::owner_read | fsys::perms::owner_write);
    EXPECT_EQ(modeOf(data / "profiles.dat"), fsys::perms::owner_read | fsys::perms::owner_write);
    EXPECT_EQ(fs::readFile(data / "settings.json").value(),
              "{\n  \"killSwitchEnabled\": true,\n  \"dnsProtectionEnabled\": true,\n  \"tunDns\": null\n}");
    // app.json stays in the default folder; nothing else is written there.
    EXPECT_EQ(std::distance(fsys::directory_iterator(home_.defaultDataDir()), fsys::directory_iterator()), 1);

    const auto r = httpGet(port_, "/api/profiles");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    ASSERT_EQ(r.body.back(), '\n');
    const Json list = parseJson(r.body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["country"], "Netherlands");
    EXPECT_EQ(list[0]["city"], "Amsterdam");
    EXPECT_EQ(list[1]["country"], "Germany");
    EXPECT_EQ(list[1]["city"], "Frankfurt");
    for (const Json& p : list) {
        EXPECT_EQ(p["source"], "preset");
        EXPECT_TRUE(std::regex_match(p["id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
        // The store holds the user ids, so it must not be readable as text.
        EXPECT_EQ(fs::readFile(data / "profiles.dat")->find(p["server"]["userId"].get<std::string>()), std::string::npos);
    }
    EXPECT_EQ(httpGet(port_, "/api/settings").body,
              "{\"killSwitchEnabled\":true,\"dnsProtectionEnabled\":true,\"tunDns\":null}\n");
}

TEST_F(CoreTest, ImportListDeleteAndRestart) {
    start();
    const Json presets = profiles();
    const Json imported = importLink(kLink, "  ", "  Iceland ");
    EXPECT_EQ(imported["name"], "Imported One");
    EXPECT_EQ(imported["country"], "Iceland");
    EXPECT_EQ(imported["source"], "user");
    EXPECT_EQ(imported["server"]["userId"], kUser);
    const Json renamed = importLink(kLink, " Reykjavik ");
    EXPECT_EQ(renamed["name"], "Reykjavik");
    EXPECT_NE(renamed["id"], imported["id"]);

    Json list = profiles();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[2], imported);

    const auto deleted = post("/api/profiles/delete", Json{{"id", presets[0]["id"]}});
    EXPECT_EQ(deleted.status, 200u);
    EXPECT_EQ(deleted.body, "{\"status\":\"deleted\"}\n");
    EXPECT_EQ(post("/api/profiles/delete", Json{{"id", renamed["id"]}}).status, 200u);

    restart();
    list = profiles();
    // The deleted preset is back first with a new identity; the rest is as it was, to the
    // nanosecond.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["city"], "Amsterdam");
    EXPECT_NE(list[0]["id"], presets[0]["id"]);
    EXPECT_EQ(list[1], presets[1]);
    EXPECT_EQ(list[2], imported);
}

TEST_F(CoreTest, ImportAndDeleteRefusals) {
    start();
    struct Case {
        std::string target, body;
        unsigned status;
        std::string error;
    };
    const Case cases[] = {
        {"/api/import", "{}", 400, "invalid scheme: expected vless"},
        {"/api/import", "", 400, "invalid json"},
        {"/api/import", "{\"url\":", 400, "invalid json"},
        {"/api/import", "{\"url\":5}", 400, "invalid json"},
        {"/api/import", "[1]", 400, "invalid json"},
        {"/api/import", "{\"URL\":\"vless://h:1\"} trailing", 400, "missing vless user id"},
        {"/api/import", json::dumpCompact(Json{{"url", "vless://" + std::string(kUser) + "@h:0"}}), 400,
         "port out of range"},
        {"/api/import", json::dumpCompact(Json{{"url", "vless://" + std::string(kUser) + "@h:1?security=tls"}}), 400,
         "unsupported security: only reality is supported"},
        {"/api/profiles/delete", "{\"id\":\"  \"}", 400, "missing id"},
        {"/api/profiles/delete", "{\"id\":true}", 400, "invalid json"},
        {"/api/profiles/delete", "{\"id\":\"0123456789abcdef0123456789abcdef\"}", 404, "profile not found"},
    };
    for (const auto& c : cases) {
        const auto r = httpPost(port_, c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, json::dumpAnswer(Json{{"error", c.error}})) << c.body;
    }
    // An id is matched exactly: a leading blank finds nothing.
    const std::string id = profiles()[0]["id"];
    EXPECT_EQ(post("/api/profiles/delete", Json{{"id", " " + id}}).status, 404u);
    EXPECT_EQ(profiles().size(), 2u);
}

TEST_F(CoreTest, SettingsRoundTripAndRefusals) {
    start();
    struct Case {
        std::string body;
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {"{}", 400, "{\"error\":\"no settings provided\"}\n"},
        {"{\"tunDns\":null}", 400, "{\"error\":\"no settings provided\"}\n"},
        {"{\"killSwitchEnabled\":\"no\"}", 400, "{\"error\":\"invalid json\"}\n"},
        {"{\"tunDns\":[\"1.1.1.1\",\"1.0.0.1\",\"8.8.8.8\",\"8.8.4.4\",\"9.9.9.9\"]}", 400,
         "{\"error\":\"too many DNS servers\"}\n"},
        {"{\"tunDns\":[\"1.1.1.1\",\"::1\"]}", 400, "{\"error\":\"invalid DNS server: ::1\"}\n"},
        {"{\"killSwitchEnabled\":false}", 200,
         "{\"killSwitchEnabled\":false,\"dnsProtectionEnabled\":true,\"tunDns\":null}\n"},
        {"{\"tunDns\":[\" 9.9.9.9\",\"::ffff:149.112.112.112\"],\"DNSPROTECTIONENABLED\":false}", 200,
         "{\"killSwitchEnabled\":false,\"dnsProtectionEnabled\":false,\"tunDns\":[\"9.9.9.9\",\"149.112.112.112\"]}\n"},
        {"{\"tunDns\":[]}", 200, "{\"killSwitchEnabled\":false,\"dnsProtectionEnabled\":false,\"tunDns\":[]}\n"},
    };
    for (const auto& c : cases) {
        const auto r = httpPost(port_, "/api/settings", c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    const std::string stored = "{\"killSwitchEnabled\":false,\"dnsProtectionEnabled\":false,\"tunDns\":[]}\n";
    EXPECT_EQ(httpGet(port_, "/api/settings").body, stored);
    EXPECT_EQ(fs::readFile(home_.coreDir() / "settings.json").value(),
              "{\n  \"killSwitchEnabled\": false,\n  \"dnsProtectionEnabled\": false,\n  \"tunDns\": []\n}");
    restart();
    EXPECT_EQ(httpGet(port_, "/api/settings").body, stored);
}

// A write that fails leaves memory as the file is for settings; an import stays in memory and
// is written with the next save that works.
TEST_F(CoreTest, FailedSaves) {
    start();
    const fsys::path settings = home_.coreDir() / "settings.json";
    fsys::remove(settings);
    fsys::create_directories(settings / "blocker");
    const auto failed = httpPost(port_, "/api/settings", "{\"killSwitchEnabled\":false}");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(failed.body, "{\"error\":\"failed to save settings\"}\n");
    EXPECT_EQ(parseJson(httpGet(port_, "/api/settings").body)["killSwitchEnabled"], true);

    const fsys::path store = home_.coreDir() / "profiles.dat";
    fsys::remove(store);
    fsys::create_directories(store / "blocker");
    const auto r = post("/api/import", Json{{"url", kLink}});
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, "{\"error\":\"failed to save profile\"}\n");
    ASSERT_EQ(profiles().size(), 3u);

    fsys::remove_all(store);
    const std::string presetId = profiles()[0]["id"];
    EXPECT_EQ(post("/api/profiles/delete", Json{{"id", presetId}}).status, 200u);
    restart();
    const Json list = profiles();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2]["name"], "Imported One");
}

// The connection routes' refusals; a real connect is driven in core/tests/connect.
TEST_F(CoreTest, ConnectionRoutesRefusals) {
    start();
    struct Case {
        std::string method, target, body;
        unsigned status;
        std::string answer;
    };
    const Case cases[] = {
        {"GET", "/api/status", "", 200, "{\"state\":\"disconnected\"}\n"},
        {"GET", "/api/stats", "", 200, "{\"bytes_received\":0,\"bytes_sent\":0,\"connection_time\":0}\n"},
        {"POST", "/api/connect", "{\"id\":\"nope\"}", 404, "{\"error\":\"profile not found\"}\n"},
        {"POST", "/api/connect", "{\"id\":1}", 400, "{\"error\":\"invalid json\"}\n"},
        {"POST", "/api/disconnect", "", 400, "{\"error\":\"not connected\"}\n"},
    };
    for (const auto& c : cases) {
        const auto r = httpCall(port_, HttpCall{c.method, c.target, c.body, {}});
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
    }
}

TEST_F(CoreTest, MethodsPathsAndCallers) {
    start();
    const std::string port = std::to_string(port_);
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
    };
    const std::string notAllowed = "{\"error\":\"method not allowed\"}\n";
    const std::string forbidden = "{\"error\":\"forbidden\"}\n";
    const Case cases[] = {
        {"HEAD", "/api/status", {}, 405, ""},
        {"get", "/api/status", {}, 405, notAllowed},
        {"POST", "/api/status", {}, 405, notAllowed},
        {"DELETE", "/api/profiles", {}, 405, notAllowed},
        {"GET", "/api/import", {}, 405, notAllowed},
        {"PUT", "/api/settings", {}, 405, notAllowed},
        {"GET", "/api/status?verbose=1", {}, 200, "{\"state\":\"disconnected\"}\n"},
        {"GET", "/api/status/", {}, 404, "404 page not found\n"},
        {"GET", "/api/unknown", {}, 404, "404 page not found\n"},
        {"GET", "/index.html", {}, 404, "404 page not found\n"},
        {"GET",
         "/api/status",
         {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}},
         200,
         "{\"state\":\"disconnected\"}\n"},
        {"GET", "/api/status", {{"Host", "rebound.example:" + port}}, 403, forbidden},
        {"POST", "/api/disconnect", {{"Origin", "http://evil.example"}}, 403, forbidden},
        {"GET", "/api/profiles", {{"Origin", "null"}}, 403, forbidden},
    };
    for (const auto& c : cases) {
        const auto r = httpCall(port_, HttpCall{c.method, c.target, "", c.headers});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    // A body over 1 MiB is refused; one of exactly 1 MiB is read.
    std::string padded = "{\"url\":\"" + std::string((1 << 20) - 10, 'x') + "\"}";
    ASSERT_EQ(padded.size(), size_t(1) << 20);
    EXPECT_EQ(httpPost(port_, "/api/import", padded).status, 400u);
    EXPECT_EQ(httpPost(port_, "/api/import", padded + " ").status, 413u);
}

// What the core answers to raw text sent on a new connection: the status of its answer's first
// line, or 0 when the connection ends without one.
unsigned rawStatus(uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
        char buf[4096];
        for (ssize_t n; got.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            got.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    std::smatch m;
    static const std::regex statusLine(R"(^HTTP/1\.\d (\d{3}) )");
    return std::regex_search(got, m, statusLine) ? static_cast<unsigned>(std::stoul(m[1])) : 0;
}

// Every request whose head the core can read at all gets a status code, however it is
// malformed (RFC 9112): 400 for its form, 501 for a transfer coding the core does not know, 431
// and 413 for its sizes. The core serves on afterwards.
TEST_F(CoreTest, MalformedRequestsEachGetTheirStatus) {
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string post = "POST /api/import HTTP/1.1\r\n" + host;
    const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
    const struct {
        const char* what;
        std::string text;
        unsigned status;
    } cases[] = {
        {"request line with a fourth part", "GET /api/status HTTP/1.1 x\r\n" + host + "\r\n", 400},
        {"request line without a version", "GET /api/status\r\n" + host + "\r\n", 400},
        {"method that is no token", "G@T /api/status HTTP/1.1\r\n" + host + "\r\n", 400},
        {"version that is no number", "GET /api/status HTTP/x.1\r\n" + host + "\r\n", 400},
        {"not HTTP at all", "hello\r\n\r\n", 400},
        {"control character in the target", "GET /api/\x01status HTTP/1.1\r\n" + host + "\r\n", 400},
        {"header without a colon", "GET /api/status HTTP/1.1\r\n" + host + "X-Broken\r\n\r\n", 400},
        {"blank before the colon", "GET /api/status HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n", 400},
        {"bare CR inside a header", "GET /api/status HTTP/1.1\r\n" + host + "X-A: a\rb\r\n\r\n", 400},
        {"bare CR ending the request line", "GET /api/status HTTP/1.1\r" + host + "\r\n", 400},
        {"Content-Length not a number", post + "Content-Length: 2x\r\n\r\n{}", 400},
        {"negative Content-Length", post + "Content-Length: -2\r\n\r\n{}", 400},
        {"Content-Length twice, equal", post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400},
        {"Content-Length twice, different", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
        {"Content-Length as a list", post + "Content-Length: 2, 2\r\n\r\n{}", 400},
        {"Content-Length, then Transfer-Encoding", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"Transfer-Encoding, then Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
         400},
        {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", 400},
        {"Transfer-Encoding in HTTP/1.0",
         "POST /api/import HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
        {"chunk size that is no number", chunked + "zz\r\n{}\r\n0\r\n\r\n", 400},
        {"negative chunk size", chunked + "-2\r\n{}\r\n0\r\n\r\n", 400},
        {"chunk size past 64 bits", chunked + "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n", 400},
        {"chunk longer than its size", chunked + "1\r\n{}\r\n0\r\n\r\n", 400},
        {"malformed chunk extension", chunked + "2;=\r\n{}\r\n0\r\n\r\n", 400},
        {"unknown transfer coding", post + "Transfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 501},
        {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"head over 8 KiB", "GET /api/status HTTP/1.1\r\n" + host + "X-Big: " + std::string(9000, 'b') + "\r\n\r\n", 431},
        {"body over 1 MiB", post + "Content-Length: 2000000\r\n\r\n{}", 413},
        {"chunk over 1 MiB", chunked + "200000\r\n{}", 413},
    };
    for (const auto& c : cases) EXPECT_EQ(rawStatus(port_, c.text), c.status) << c.what;
    // A well-formed chunked body is read as any other.
    EXPECT_EQ(rawStatus(port_, chunked + "2\r\n{}\r\n0\r\n\r\n"), 400u);  // {} is no link
    EXPECT_EQ(httpGet(port_, "/api/status").status, 200u);
}

// An answer as read off a raw connection: 0 as the status when none came.
struct RawReply {
    unsigned status = 0;
    std::string body;
};

// Sends text to the core on a new connection and reads until the core closes it. With halfClose
// the client ends its sending side after the text, as nc -N and HTTP/1.0 tools do; TCP_CORK holds
// the text back until the end of the stream joins it in one segment, so the core has the end
// before it turns to the request.
RawReply rawExchange(uint16_t port, const std::string& text, bool halfClose,
                     std::chrono::seconds limit = std::chrono::seconds(30)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    where.sin_port = htons(port);
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int on = 1;
    if (halfClose) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) &&
        (!halfClose || ::shutdown(fd, SHUT_WR) == 0)) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    RawReply reply;
    std::smatch m;
    static const std::regex statusLine(R"(^HTTP/1\.\d (\d{3}) )");
    if (std::regex_search(got, m, statusLine)) reply.status = static_cast<unsigned>(std::stoul(m[1]));
    if (const size_t end = got.find("\r\n\r\n"); end != std::string::npos) reply.body = got.substr(end + 4);
    return reply;
}

// What a chunked body carries besides its data is held to the head's limit and to CRLF line
// ends (RFC 9112 §7.1): a chunk extension past 8 KiB answers 400, a trailer section past it 431
// like a head, and a chunk line or trailer ended by a bare LF 400 at once, where the parser would
// wait for a CR that never comes.
TEST_F(CoreTest, ChunkFramingFaultsAreAnswered) {
    start();
    const std::string chunked = "POST /api/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string malformed = "{\"error\":\"malformed request\"}\n";
    const std::string longExtension = "{\"error\":\"chunk extension too large\"}\n";
    const std::string largeFields = "{\"error\":\"request header fields too large\"}\n";
    const struct {
        const char* what;
        std::string text;
        unsigned status;
        std::string body;
    } cases[] = {
        {"chunk extension past 16 KiB", chunked + "2;x=" + std::string(20000, 'e') + "\r\n{}\r\n0\r\n\r\n", 400,
         longExtension},
        {"chunk extension past 8 KiB", chunked + "2;x=" + std::string(9000, 'e') + "\r\n{}\r\n0\r\n\r\n", 400,
         longExtension},
        {"chunk extension past 8 KiB, still coming", chunked + "2;x=" + std::string(9000, 'e'), 400, longExtension},
        {"last chunk's extension past 8 KiB", chunked + "2\r\n{}\r\n0;x=" + std::string(20000, 'e') + "\r\n\r\n", 400,
         longExtension},
        {"trailer section past 16 KiB", chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(20000, 't') + "\r\n\r\n", 431,
         largeFields},
        {"trailer section past 8 KiB", chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(9000, 't') + "\r\n\r\n", 431,
         largeFields},
        {"bare LF ending every chunk line", chunked + "2\n{}\n0\n\n", 400, malformed},
        {"bare LF ending a chunk's size", chunked + "2\n{}\r\n0\r\n\r\n", 400, malformed},
        {"bare LF after a chunk's data", chunked + "2\r\n{}\n0\n\n", 400, malformed},
        {"bare LF ending the last chunk", chunked + "2\r\n{}\r\n0\n\r\n", 400, malformed},
        {"bare LF ending the trailer section", chunked + "2\r\n{}\r\n0\r\nX-T: 1\n\n", 400, malformed},
        {"bare CR in the trailer section", chunked + "2\r\n{}\r\n0\r\nX-T: 1\rX-U: 2\n\n", 400, malformed},
    };
    for (const auto& c : cases) {
        const RawReply reply = rawExchange(port_, c.text, false);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.body, c.body) << c.what;
    }
    // Within the limits, extensions and trailers are taken and ignored.
    const RawReply within = rawExchange(
        port_, chunked + "2;x=" + std::string(8000, 'e') + "\r\n{}\r\n0\r\nX-T: " + std::string(8000, 't') + "\r\n\r\n",
        false);
    EXPECT_EQ(within.body, "{\"error\":\"invalid scheme: expected vless\"}\n");
    EXPECT_EQ(httpGet(port_, "/api/status").status, 200u);
}

// A client that ends its sending side after a whole request still reads its answer: the request
// runs and is answered, whatever lane it runs in, then the connection closes.
TEST_F(CoreTest, HalfClosedClientsAreAnswered) {
    start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    const std::string link = json::dumpCompact(Json{{"url", kLink}, {"name", "half closed"}});
    char size[16];
    std::snprintf(size, sizeof size, "%zx", link.size());
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"logs, HTTP/1.1", "GET /api/logs HTTP/1.1\r\n" + host + "\r\n"},
        {"logs, HTTP/1.0", "GET /api/logs HTTP/1.0\r\n" + host + "\r\n"},
        {"import, HTTP/1.0",
         "POST /api/import HTTP/1.0\r\n" + host + "Content-Length: " + std::to_string(link.size()) + "\r\n\r\n" + link},
        {"import, in chunks", "POST /api/import HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
                                  link + "\r\n0\r\n\r\n"},
    };
    size_t imports = 0;
    for (const auto& c : cases) {
        const RawReply reply = rawExchange(port_, c.text, true);
        EXPECT_EQ(reply.status, 200u) << c.what;
        if (std::string_view(c.text).substr(0, 4) == "POST") {
            ++imports;
            EXPECT_EQ(parseJson(reply.body)["name"], "half closed") << c.what << ": " << reply.body;
        } else {
            EXPECT_EQ(reply.body.rfind("{\"logs\":[", 0), 0u) << c.what << ": " << reply.body;
        }
    }
    size_t listed = 0;
    for (const Json& p : profiles()) listed += p["name"] == "half closed" ? 1 : 0;
    EXPECT_EQ(listed, imports);
}

// A disconnect asked by a client that ends its sending side with it (a script's nc -N) is done
// and answered.
TEST(CoreOnHostTest, HalfClosedDisconnectIsAnsweredAndDisconnects) {
    CoreOnHost c;
    ASSERT_NO_FATAL_FAILURE(c.setUp(false));
    const std::string before = c.hostNow();
    ASSERT_EQ(c.connect().status, 200u) << c.core->stderrText();
    ASSERT_TRUE(waitLogged(*c.core, "tun: protection done")) << c.core->stderrText();
    const RawReply reply = rawExchange(
        c.port, "POST /api/disconnect HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(c.port) + "\r\n\r\n", true,
        std::chrono::seconds(120));
    EXPECT_EQ(reply.status, 200u) << c.core->stderrText();
    EXPECT_EQ(reply.body, "{\"status\":\"disconnected\"}\n");
    EXPECT_EQ(httpGet(c.port, "/api/status").body, "{\"state\":\"disconnected\"}\n");
    EXPECT_EQ(c.hostNow(), before);
}

// An import that would take profiles.dat past 16 MiB is refused and keeps nothing of itself;
// deleting makes room again. The store starts nearly full: 16 profiles with 1 MB names.
// Every step moves the whole store (read and opened at the start, sealed and written at each
// change, listed at the end): with several tests beside it on a loaded machine one step takes
// up to half a minute, so each has minutes instead of the usual 15 s to start and 30 s to answer.
TEST_F(CoreTest, StoreStopsGrowingAtItsSize) {
    constexpr std::chrono::milliseconds kStep = std::chrono::minutes(3);
    const auto call = [&](const char* method, const char* target, const Json& body) {
        HttpCall c{method, target, body.is_null() ? "" : json::dumpCompact(body), {}};
        c.limit = kStep;
        return httpCall(port_, c);
    };
    const std::string name(1000000, 'n');
    Json list = Json::array();
    for (int k = 0; k < 16; ++k) {
        char id[33];
        std::snprintf(id, sizeof id, "%032x", k + 1);
        list.push_back(Json{{"id", id}, {"name", name}, {"source", "user"}});
    }
    home_.actAsSameUser();
    auto protector = std::move(makeUserDataProtector().value());
    fsys::create_directories(home_.coreDir());
    const fsys::path store = home_.coreDir() / "profiles.dat";
    ASSERT_TRUE(fs::writeFileAtomic(
        store, protector->protect(json::dumpFile(Json{{"version", 1}, {"profiles", list}})).value(), 0600));
    ASSERT_NE(start(kStep), 0);
    const std::string full = fs::readFile(store).value();

    const HttpReply refused = call("POST", "/api/import", Json{{"url", kLink}, {"name", name}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, "{\"error\":\"profile store is full\"}\n");
    EXPECT_EQ(fs::readFile(store).value(), full);

    // Each answer of the list is 16 MB here, so it is read once, at the end: the 16 profiles
    // and the two presets, one deleted and one imported, and nothing of the refused import.
    ASSERT_EQ(call("POST", "/api/profiles/delete", Json{{"id", list[0]["id"]}}).status, 200u);
    EXPECT_EQ(call("POST", "/api/import", Json{{"url", kLink}, {"name", name}}).status, 200u);
    EXPECT_LE(fsys::file_size(store), size_t{16} << 20);
    const HttpReply listed = call("GET", "/api/profiles", Json());
    EXPECT_EQ(listed.status, 200u);
    EXPECT_EQ(parseJson(listed.body).size(), 18u);
}

// A core that finds its address taken writes nothing and ends loudly: its log names the address
// and the program that holds it, whether that is the first core or a program of another kind
// (here this test), and its exit code says why.
TEST_F(CoreTest, SecondCoreFailsLoudlyWithoutWriting) {
    start();
    struct Holder {
        const char* what;
        pid_t pid;
        fsys::path program;
        uint16_t port;
    };
    const int stranger = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof where;
    ASSERT_EQ(::bind(stranger, reinterpret_cast<sockaddr*>(&where), size), 0);
    ASSERT_EQ(::listen(stranger, 4), 0);
    ::getsockname(stranger, reinterpret_cast<sockaddr*>(&where), &size);
    const Holder holders[] = {
        {"the first core", core_->pid(), fsys::path(std::getenv("ZELK_BIN_DIR")) / "zelkvpn-core.exe", port_},
        {"another program", ::getpid(), fsys::read_symlink("/proc/self/exe"), ntohs(where.sin_port)},
    };
    for (const Holder& h : holders) {
        SCOPED_TRACE(h.what);
        // The second core names a data folder of its own.
        CoreHome second;
        second.writeAppJson(Json{{"HTTPListen", "127.0.0.1:" + std::to_string(h.port)}});
        CoreProcess again(second);
        EXPECT_EQ(again.waitExit(), 3);
        const std::string log = again.stderrText();
        // The system's own words for why (once it read "Success": the close's code, not the bind's).
        EXPECT_NE(log.find("api: listen tcp 127.0.0.1:" + std::to_string(h.port) + ": " +
                           std::system_category().message(EADDRINUSE)),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("held by pid " + std::to_string(h.pid) + " (" + fsys::canonical(h.program).string() + ")"),
                  std::string::npos)
            << log;
        EXPECT_FALSE(fsys::exists(second.dataDir()));
    }
    ::close(stranger);
    EXPECT_EQ(httpGet(port_, "/api/status").status, 200u);
}

// Temporary files of saves that a core ended half-way left behind (each a full copy of what it
// was saving) go at the next start, from the core's own folder; files of other names stay.
TEST_F(CoreTest, LeftoverTemporaryFilesGoAtStart) {
    start();
    ASSERT_EQ(importLink(kLink)["name"], "Imported One");
    const std::string stored = fs::readFile(home_.coreDir() / "profiles.dat").value();
    core_->stop();
    const std::vector<std::string> ours = {"profiles.dat.tmp-3fa0c1", "settings.json.tmp-000000", "xray.json.tmp-abcdef"};
    const std::vector<std::string> others = {"profiles.dat.tmp-3FA0C1", "profiles.dat.tmp-3fa0c", "notes.txt.tmp-3fa0c1",
                                             "profiles.dat.decrypt.20260101-120000.bak", "app.json.tmp-3fa0c1"};
    for (const auto& name : ours) ASSERT_TRUE(fs::writeFileAtomic(home_.coreDir() / name, stored, 0600));
    for (const auto& name : others) ASSERT_TRUE(fs::writeFileAtomic(home_.coreDir() / name, name, 0600));
    // The journal's own temporary files lie beside it, in the protected folder.
    const fsys::path journalTemp = home_.protectedDir() / "network-journal.json.tmp-123456";
    ASSERT_TRUE(fs::writeFileAtomic(journalTemp, "{}", 0600));
    start();
    EXPECT_FALSE(fsys::exists(journalTemp));
    for (const auto& name : ours) EXPECT_FALSE(fsys::exists(home_.coreDir() / name)) << name;
    for (const auto& name : others) EXPECT_EQ(fs::readFile(home_.coreDir() / name).value(), name) << name;
    EXPECT_EQ(fs::readFile(home_.coreDir() / "profiles.dat").value(), stored);
    EXPECT_NE(core_->stderrText().find("start: removed 3 leftover temporary files"), std::string::npos)
        << core_->stderrText();
    EXPECT_EQ(profiles().size(), 3u);  // the two presets and the import
}

TEST_F(CoreTest, DamagedStoreIsMovedAsideAndPresetsSeededAgain) {
    fsys::create_directories(home_.coreDir());
    const fsys::path store = home_.coreDir() / "profiles.dat";
    struct Case {
        std::string bytes;
        const char* reason;
    };
    home_.actAsSameUser();
    auto protector = std::move(makeUserDataProtector().value());
    const Case cases[] = {
        {"copied from another account", "decrypt"},
        {protector->protect("{\"version\":1,\"profiles\":[").value(), "json"},
        // A newer build's list form, then a rollback: kept aside whole, not read as empty.
        {protector->protect("{\"version\":2,\"profiles\":{\"items\":[]}}").value(), "json"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fs::writeFileAtomic(store, c.bytes, 0600));
        start();
        EXPECT_EQ(profiles().size(), 2u);
        const std::regex backup(std::string(R"(profiles\.dat\.)") + c.reason + R"(\.\d{8}-\d{6}(-\d+)?\.bak)");
        std::vector<fsys::path> found;
        for (const auto& e : fsys::directory_iterator(home_.coreDir())) {
            if (std::regex_match(e.path().filename().string(), backup)) found.push_back(e.path());
        }
        EXPECT_EQ(found.size(), 1u) << c.reason;
        for (const auto& f : found) {
            EXPECT_EQ(fs::readFile(f).value(), c.bytes);
            fsys::remove(f);
        }
        core_->stop();
    }
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(CoreTest, UnreadableStoreStopsTheStart) {
    fsys::create_directories(home_.coreDir() / "profiles.dat");
    CoreProcess core(home_);
    EXPECT_EQ(core.waitExit(), 2);
    EXPECT_NE(core.stderrText().find("profiles.dat"), std::string::npos) << core.stderrText();
    EXPECT_TRUE(fsys::is_directory(home_.coreDir() / "profiles.dat"));
}

}  // namespace
}  // namespace zelk::testing
