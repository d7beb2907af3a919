// The updater end to end: a copy built with the loopback host and a signing key made for this
// build tree runs against a local HTTPS server (update_server.py) with a throwaway CA.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "common/base/strings.h"
#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"
#include "http_client.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace zelk::updater {
namespace {

using testing::Environment;
using testing::ProcessResult;
using testing::ZipEntry;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::filesystem::path& p, const std::string& data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::vector<std::string> lines(const std::string& text) {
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

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string event(const std::string& json) { return "ZELK_UPDATER_EVENT " + json; }
std::string statusEvent(const std::string& status, const std::string& detail) {
    return event(R"({"type":"status","status":")" + status + R"(","detail":")" + detail + R"("})");
}
std::string errorEvent(const std::string& message) {
    std::string escaped;
    for (char c : message) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return event(R"({"type":"error","message":")" + escaped + R"("})");
}

crypto::Ed25519Seed seedFromHex(std::string_view hex) {
    crypto::Ed25519Seed seed{};
    const auto bytes = *encoding::hexDecode(hex);
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

// What the server offers for one run.
struct Offer {
    std::string version = "2.0.0";
    std::vector<ZipEntry> package = {
        {"zelk_vpn.exe", "#!/bin/sh\necho started > launched.tmp && mv launched.tmp launched.txt\n"},
        {"bin/xray.exe", "new xray"},
        {"data/", "", ZipEntry::Kind::Folder},
        {"data/app.so", "new app"}};
    std::optional<std::string> rawPackage;  // bytes served instead of the zip
    std::optional<std::string> url;         // default: the package on this server
    std::optional<std::string> sha256;      // default: the package's digest
    std::optional<std::string> manifest;    // the whole manifest text
    // The signature file's body, from the signature's 64 bytes; nullopt: no file.
    std::function<std::optional<std::string>(const crypto::Ed25519Signature&)> signature =
        [](const crypto::Ed25519Signature& s) { return encoding::base64Encode(s) + "\n"; };
    std::optional<std::string> signedBody;  // sign this instead of the manifest
};

class UpdaterE2E : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"www/updates/zelkvpn-win", "app", "tmp", "server"}) {
            std::filesystem::create_directories(root_ / d);
        }
        // Debian's interpreter (scripts/setup installs it), not whatever wrapper PATH offers.
        server_ = std::make_unique<testing::Child>(
            "/usr/bin/python3",
            std::vector<std::string>{ZELK_TEST_SERVER, (root_ / "server").string(), (root_ / "www").string()}, true);
        const std::string ready = server_->readLine();
        ASSERT_EQ(ready.rfind("port ", 0), 0u) << "the test server did not start: " << ready;
        port_ = std::stoi(ready.substr(5));
        resetApp();
    }
    void TearDown() override { server_.reset(); }

    std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
    std::string manifestUrl() const { return url("/updates/zelkvpn-win/update.json?t=123"); }
    std::filesystem::path app() const { return root_ / "app"; }
    // A name nothing else on this machine runs, so no run of these tests waits for (or ends)
    // a program of another test.
    std::string absentProgram() const { return "zelk-e2e-absent-" + std::to_string(::getpid()) + ".exe"; }

    // The application folder before an update: the old programs, the lock the app wrote and an
    // old log.
    void resetApp() {
        std::filesystem::remove_all(app());
        spill(app() / "zelk_vpn.exe", "old runner");
        // Installed programs are executable here; the copy keeps the mode of a file it replaces.
        std::filesystem::permissions(app() / "zelk_vpn.exe", std::filesystem::perms(0755));
        spill(app() / "bin" / "xray.exe", "old xray");
        spill(app() / "bin" / "wintun.dll", "kept");
        spill(app() / "updating.lock", "updating");
        spill(app() / "logs" / "updater-20240101.log", "old log");
    }

    std::string packageDigest_ = {};

    void publish(const Offer& offer) {
        const auto dir = root_ / "www" / "updates" / "zelkvpn-win";
        std::string bytes = offer.rawPackage ? *offer.rawPackage : testing::writeZip(root_ / "pkg.zip", offer.package);
        spill(dir / "pkg.zip", bytes);
        packageDigest_ = encoding::hexEncode(crypto::sha256(crypto::view(bytes)));
        std::string manifest = offer.manifest.value_or(
            R"({"version":")" + offer.version + R"(","url":")" + offer.url.value_or(url("/updates/zelkvpn-win/pkg.zip")) +
            R"(","sha256":")" + offer.sha256.value_or(packageDigest_) + R"(","notes":"Fixes & <more>","mandatory":false})");
        spill(dir / "update.json", manifest);
        const auto sig = crypto::ed25519Sign(seedFromHex(ZELK_TEST_SEED_HEX),
                                             crypto::view(offer.signedBody.value_or(manifest)));
        std::filesystem::remove(dir / "update.json.sig");
        if (auto body = offer.signature(sig)) spill(dir / "update.json.sig", *body);
    }

    std::vector<std::string> baseArgs() const {
        return {"--manifest", manifestUrl(), "--app-dir", app().string(), "--wait-for", absentProgram(), "--ui=false"};
    }

    ProcessResult runUpdater(std::vector<std::string> args, const Environment& extra = {},
                             const char* program = ZELK_TEST_UPDATER) {
        Environment env = {{"PATH", "/usr/bin:/bin"},
                           {"TMPDIR", (root_ / "tmp").string()},
                           {"SSL_CERT_FILE", (root_ / "server" / "ca.pem").string()}};
        for (const auto& [k, v] : extra) env[k] = v;
        return testing::runProgram(program, args, env);
    }

    // A failed run: exit 1, the line on standard error and as the last event, and the lock
    // and the temporary folder gone.
    void expectFailure(const ProcessResult& r, const std::string& message) {
        EXPECT_EQ(r.exitCode, 1) << message;
        EXPECT_EQ(r.err, message + "\n");
        const auto events = lines(r.out);
        ASSERT_FALSE(events.empty()) << message;
        EXPECT_EQ(events.back(), errorEvent(message));
        EXPECT_FALSE(std::filesystem::exists(app() / "updating.lock")) << message;
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp")) << message;
        EXPECT_NE(slurp(app() / "logs" / "updater.log").find(" " + message + "\n"), std::string::npos) << message;
    }
    // An empty error: installed.
    void expectOutcome(const ProcessResult& r, const std::string& error) {
        if (error.empty()) {
            expectInstalled(r);
        } else {
            expectFailure(r, error);
        }
    }
    void expectInstalled(const ProcessResult& r) {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "new xray");
        EXPECT_FALSE(std::filesystem::exists(app() / "updating.lock"));
        EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
    }

    testing::ScratchDir scratch_{"e2e"};
    const std::filesystem::path root_ = scratch_.path();
    std::unique_ptr<testing::Child> server_;
    int port_ = 0;
};

TEST_F(UpdaterE2E, InstallsTheUpdateAndStartsTheApp) {
    publish({});
    auto args = baseArgs();
    args.insert(args.end(), {"--launch", "zelk_vpn.exe", "--current-version", "1.4.12"});
    const auto r = runUpdater(args);
    expectInstalled(r);

    const std::string size = std::to_string(std::filesystem::file_size(root_ / "www/updates/zelkvpn-win/pkg.zip"));
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                statusEvent("Closing Zelk VPN", "Waiting for the app to exit"),
                                statusEvent("Contacting update server", "Fetching update manifest"),
                                statusEvent("Downloading update", "Starting download"),
                                event(R"({"type":"progress","downloaded":)" + size + R"(,"total":)" + size + "}"),
                                statusEvent("Verifying package", "Checking integrity"),
                                statusEvent("Installing update", "Extracting files"),
                                statusEvent("Installing update", "Applying changes"),
                                statusEvent("Finishing up", "Launching Zelk VPN"),
                                event(R"({"type":"done"})"),
                            }));
    EXPECT_EQ(slurp(app() / "data" / "app.so"), "new app");
    EXPECT_EQ(slurp(app() / "bin" / "wintun.dll"), "kept");
    EXPECT_FALSE(std::filesystem::exists(app() / "logs" / "updater-20240101.log"));

    // The new runner was started in the application folder, its output not on ours. It writes
    // its mark aside and renames it, so the file never shows up half written.
    for (int i = 0; i < 1000 && !std::filesystem::exists(app() / "launched.txt"); ++i) ::usleep(10'000);
    EXPECT_EQ(slurp(app() / "launched.txt"), "started\n");

    const auto log = lines(slurp(app() / "logs" / "updater.log"));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].substr(log[0].find(' ')), " zelk-updater started");
    EXPECT_EQ(log[1].substr(log[1].find(' ')), " update complete");

    // The signature comes from the manifest's path plus ".sig", with the same query.
    EXPECT_EQ(lines(slurp(root_ / "server" / "requests.log")),
              (std::vector<std::string>{"/updates/zelkvpn-win/update.json?t=123",
                                        "/updates/zelkvpn-win/update.json.sig?t=123", "/updates/zelkvpn-win/pkg.zip"}));
}

// The reader of the events may go away (the app closing while the update runs): the update
// still installs, and the run ends as it would have.
TEST_F(UpdaterE2E, InstallsWhenTheEventReaderHasGone) {
    publish({});
    // `true` ends at once, so every event after the first few meets a pipe nobody reads.
    std::vector<std::string> args = {"-c", "\"$0\" \"$@\" | true; echo done", ZELK_TEST_UPDATER};
    for (const auto& a : baseArgs()) args.push_back(a);
    const auto r = runUpdater(args, {}, "/bin/sh");
    EXPECT_EQ(r.out, "done\n");
    EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "new xray");
    EXPECT_FALSE(std::filesystem::exists(app() / "updating.lock"));
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "tmp"));
    const auto log = lines(slurp(app() / "logs" / "updater.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().substr(log.back().find(' ')), " update complete");
}

// With the window (here its headless stand-in) the run reports the window's steps, and the
// download reports with speed and then once more without.
TEST_F(UpdaterE2E, WindowModeEvents) {
    Offer offer;
    offer.package.push_back({"big.bin", std::string(3 << 20, 'z'), ZipEntry::Kind::File, true});
    publish(offer);
    auto args = baseArgs();
    args.pop_back();  // --ui=false
    const auto r = runUpdater(args);
    expectInstalled(r);
    const auto events = lines(r.out);
    ASSERT_GE(events.size(), 10u);
    EXPECT_EQ(events[0], statusEvent("Preparing update", "Checking update details"));
    EXPECT_EQ(events[1], statusEvent("Closing Zelk VPN", "Waiting for the app to exit"));
    const std::string size = std::to_string(std::filesystem::file_size(root_ / "www/updates/zelkvpn-win/pkg.zip"));
    const std::string head = R"({"type":"progress","downloaded":)" + size + R"(,"total":)" + size;
    const auto finalProgress = std::find(events.begin(), events.end(), event(head + "}"));
    ASSERT_NE(finalProgress, events.end());
    EXPECT_EQ(finalProgress[-1].rfind(event(head + R"(,"speed":)"), 0), 0u) << finalProgress[-1];
    EXPECT_EQ(finalProgress[1], statusEvent("Verifying package", "Checking integrity"));
    EXPECT_EQ(events.back(), event(R"({"type":"done"})"));
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.find("Finishing up") != std::string::npos; }),
              0);
}

TEST_F(UpdaterE2E, SignatureTable) {
    const auto hex = [](const crypto::Ed25519Signature& s) { return encoding::hexEncode(s); };
    const auto b64 = [](const crypto::Ed25519Signature& s) { return encoding::base64Encode(s); };
    using Sig = std::function<std::optional<std::string>(const crypto::Ed25519Signature&)>;
    struct Case {
        const char* what;
        Sig signature;
        std::optional<std::string> signedBody;
        const char* error;  // nullptr: installs
    };
    const Case cases[] = {
        {"hex with 0x and a line feed", [&](const auto& s) { return "0x" + hex(s) + "\n"; }, {}, nullptr},
        {"upper-case hex", [&](const auto& s) { return toUpperAscii(hex(s)); }, {}, nullptr},
        {"base64 between blank lines", [&](const auto& s) { return "\n\n" + b64(s) + "\n\n"; }, {}, nullptr},
        {"63 bytes of hex",
         [&](const auto& s) { return hex(s).substr(2); },
         {},
         "fetch manifest: invalid signature encoding"},
        {"63 bytes of base64",
         [&](const auto& s) { return encoding::base64Encode(std::span<const uint8_t>(s.data(), 63)); },
         {},
         "fetch manifest: invalid signature encoding"},
        {"upper-case 0X", [&](const auto& s) { return "0X" + hex(s); }, {}, "fetch manifest: invalid signature encoding"},
        {"empty", [](const auto&) { return std::string(" \n"); }, {}, "fetch manifest: empty signature"},
        {"manifest changed after signing", b64, std::string("{}"), "fetch manifest: invalid manifest signature"},
        {"no signature file",
         [](const auto&) { return std::nullopt; },
         {},
         "fetch manifest: fetch manifest signature: bad status: 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetApp();
        Offer offer;
        offer.signature = c.signature;
        offer.signedBody = c.signedBody;
        publish(offer);
        const auto r = runUpdater(baseArgs());
        if (c.error) {
            expectFailure(r, c.error);
            EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "old xray");
        } else {
            expectInstalled(r);
        }
    }

    // A key other than the built-in one.
    resetApp();
    publish({});
    const auto dir = root_ / "www" / "updates" / "zelkvpn-win";
    crypto::Ed25519Seed other{};
    other.fill(7);
    spill(dir / "update.json.sig", b64(crypto::ed25519Sign(other, crypto::view(slurp(dir / "update.json")))));
    expectFailure(runUpdater(baseArgs()), "fetch manifest: invalid manifest signature");
}

TEST_F(UpdaterE2E, UrlRuleAndRedirects) {
    const std::string port = std::to_string(port_);
    struct Case {
        std::string manifestUrl;
        std::optional<std::string> packageUrl;
        std::string error;  // empty: installs
    };
    const Case cases[] = {
        {"http://localhost:" + port + "/updates/zelkvpn-win/update.json", {}, "fetch manifest: invalid scheme: http"},
        {"https://127.0.0.1:" + port + "/updates/zelkvpn-win/update.json", {}, "fetch manifest: invalid host: 127.0.0.1"},
        {url("/zelkvpn-win/update.json"), {}, "fetch manifest: invalid path: /zelkvpn-win/update.json"},
        {url("/updates/redirect/2/zelkvpn-win/update.json"), {}, ""},
        {manifestUrl(), url("/updates/redirect/3/zelkvpn-win/pkg.zip"), ""},
        {manifestUrl(), "https://127.0.0.1:" + port + "/updates/zelkvpn-win/pkg.zip",
         "manifest url not allowed: invalid host: 127.0.0.1"},
        {manifestUrl(), "http://localhost:" + port + "/updates/zelkvpn-win/pkg.zip",
         "manifest url not allowed: invalid scheme: http"},
        {manifestUrl(), url("/files/pkg.zip"), "manifest url not allowed: invalid path: /files/pkg.zip"},
        {manifestUrl(), url("/updates/redirect/11/zelkvpn-win/pkg.zip"),
         "download: Get \"" + url("/updates/redirect/11/zelkvpn-win/pkg.zip") + "\": stopped after 10 redirects"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifestUrl + " " + c.packageUrl.value_or(""));
        resetApp();
        Offer offer;
        offer.url = c.packageUrl;
        publish(offer);
        auto args = baseArgs();
        args[1] = c.manifestUrl;
        expectOutcome(runUpdater(args), c.error);
    }

    // A redirect off TLS is not followed.
    resetApp();
    Offer offer;
    offer.url = url("/updates/to-http/zelkvpn-win/pkg.zip");
    publish(offer);
    const auto r = runUpdater(baseArgs());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("download: Get \"" + *offer.url + "\": ", 0), 0u) << r.err;
    EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "old xray");
}

TEST_F(UpdaterE2E, VersionsAndDowngrade) {
    struct Case {
        std::string manifestVersion;
        std::optional<std::string> current;
        std::string error;  // empty: installs
    };
    const Case cases[] = {
        {"1.4.13", "1.4.12", ""},
        {"1.10", "1.9.9", ""},
        {"1.4.12.0", "1.4.12", "refusing downgrade (current=1.4.12, manifest=1.4.12.0)"},
        {"1.4.11", " 1.4.12", "refusing downgrade (current= 1.4.12, manifest=1.4.11)"},
        {"v2", "1.4.12", "version compare: invalid version (v2 vs 1.4.12)"},
        {"1.0.0", std::nullopt, ""},  // no current version, no check
        {"  ", "1.4.12", "fetch manifest: manifest missing version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.manifestVersion);
        resetApp();
        Offer offer;
        offer.version = c.manifestVersion;
        publish(offer);
        auto args = baseArgs();
        if (c.current) args.insert(args.end(), {"--current-version", *c.current});
        expectOutcome(runUpdater(args), c.error);
    }
    resetApp();
    Offer noUrl;
    noUrl.manifest = R"({"Version":"2.0","sha256":"ab"})";
    publish(noUrl);
    expectFailure(runUpdater(baseArgs()), "manifest missing url or sha256");
    resetApp();
    Offer notText;
    notText.manifest = R"({"version":2})";
    publish(notText);
    expectFailure(runUpdater(baseArgs()),
                  "fetch manifest: json: cannot unmarshal number into manifest field version of type string");
}

TEST_F(UpdaterE2E, PackageFailures) {
    Offer missing;
    missing.url = url("/updates/zelkvpn-win/gone.zip");
    publish(missing);
    expectFailure(runUpdater(baseArgs()), "download: bad status: 404 Not Found");

    resetApp();
    Offer wrongDigest;
    wrongDigest.sha256 = std::string(64, '0');
    publish(wrongDigest);
    expectFailure(runUpdater(baseArgs()), "sha256: checksum mismatch (got " + packageDigest_ + ")");
    EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "old xray");

    resetApp();
    Offer notZip;
    notZip.rawPackage = "not a zip at all";
    publish(notZip);
    expectFailure(runUpdater(baseArgs()), "unzip: Not a zip archive");

    // An upper-case digest with a "SHA256:" prefix names the same package.
    resetApp();
    publish({});
    Offer upper;
    // The same bytes: a zip written again in another second carries other times.
    upper.rawPackage = slurp(root_ / "www" / "updates" / "zelkvpn-win" / "pkg.zip");
    upper.sha256 = " SHA256:" + toUpperAscii(packageDigest_) + " ";
    publish(upper);
    expectInstalled(runUpdater(baseArgs()));

    // Without Content-Length the total is -1.
    resetApp();
    Offer noLength;
    noLength.url = url("/updates/nolength/zelkvpn-win/pkg.zip");
    publish(noLength);
    const auto r = runUpdater(baseArgs());
    expectInstalled(r);
    const std::string size = std::to_string(std::filesystem::file_size(root_ / "www/updates/zelkvpn-win/pkg.zip"));
    EXPECT_EQ(count(r.out, event(R"({"type":"progress","downloaded":)" + size + R"(,"total":-1})")), 1u) << r.out;
}

TEST_F(UpdaterE2E, HostilePackagesWriteNothingOutside) {
    const char* names[] = {"../evil.txt", "..\\evil.txt",     "C:\\evil.txt", "a/../../evil.txt", "a/../evil.txt",
                           "/evil.txt",   "..data\\evil.txt", "CON.txt",      "evil.txt:stream"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        resetApp();
        Offer offer;
        offer.package = {{"bin/xray.exe", "new xray"}, {name, "evil"}};
        publish(offer);
        expectFailure(runUpdater(baseArgs()), std::string("unzip: unsafe path in zip: ") + name);
        EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "old xray");
        EXPECT_FALSE(std::filesystem::exists(root_ / "evil.txt"));
        EXPECT_FALSE(std::filesystem::exists(app() / "evil.txt"));
    }
}

TEST_F(UpdaterE2E, PinTable) {
    const std::string spkiHex = slurp(root_ / "server" / "spki.sha256");
    const std::string spkiB64 = encoding::base64Encode(*encoding::hexDecode(spkiHex));
    struct Case {
        std::string pin;
        std::string error;  // empty: installs
    };
    const Case cases[] = {
        {spkiHex, ""},
        {" sha256/" + spkiB64 + "\n", ""},
        {spkiB64, ""},
        {std::string(64, 'a'), "fetch manifest: Get \"" + manifestUrl() + "\": pinned cert mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pin);
        resetApp();
        publish({});
        const auto r = runUpdater(baseArgs(), {{"ZELK_PINNED_SPKI_SHA256", c.pin}});
        expectOutcome(r, c.error);
    }
    // A pin that does not decode is logged, once per client, and ignored.
    resetApp();
    publish({});
    expectInstalled(runUpdater(baseArgs(), {{"ZELK_PINNED_SPKI_SHA256", "sha256/not-a-pin"}}));
    EXPECT_EQ(count(slurp(app() / "logs" / "updater.log"), " invalid pin: invalid pin format\n"), 2u);
}

// A real program named like one of the app's, running from the application folder, is waited
// for, ended at the time-out and counted as gone although its parent has not collected it yet;
// the same program running from another folder is none of the update's business and survives.
TEST_F(UpdaterE2E, WaitsForTheAppAndEndsIt) {
    publish({});
    const std::string name = "zelkvpn-core-e2e-" + std::to_string(::getpid()) + ".exe";
    std::filesystem::create_directories(root_ / "running");
    std::filesystem::copy_file("/bin/sleep", app() / "bin" / name);
    std::filesystem::copy_file("/bin/sleep", root_ / "running" / name);
    testing::Child sleeper(app() / "bin" / name, {"300"}, false);
    ASSERT_TRUE(sleeper.waitUntilRunning(app() / "bin" / name));
    testing::Child elsewhere(root_ / "running" / name, {"300"}, false);
    ASSERT_TRUE(elsewhere.waitUntilRunning(root_ / "running" / name));

    auto args = baseArgs();
    args[5] = name + "," + absentProgram();
    args.insert(args.end(), {"--timeout", "1"});
    const auto started = std::chrono::steady_clock::now();
    const auto r = runUpdater(args);
    expectInstalled(r);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    const int status = sleeper.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(::waitpid(elsewhere.pid(), nullptr, WNOHANG), 0) << "the program of another folder was ended";
    const std::string log = slurp(app() / "logs" / "updater.log");
    EXPECT_NE(log.find(" timeout waiting for processes; attempting force close\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" taskkill " + name + " ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" taskkill " + absentProgram() + " failed: no running process named " + absentProgram() + "\n"),
              std::string::npos)
        << log;
}

// A program the launch names that cannot be started (a file the package brings, but no program):
// the update is in place all the same.
TEST_F(UpdaterE2E, LaunchFailureAfterInstalling) {
    Offer offer;
    offer.package.push_back({"bin/readme.txt", "not a program"});
    publish(offer);
    auto args = baseArgs();
    args.insert(args.end(), {"--launch", "bin/readme.txt"});
    const auto r = runUpdater(args);
    const std::string program = (app() / "bin" / "readme.txt").string();
    expectFailure(r, "launch: start " + program + ": Permission denied");
    EXPECT_EQ(slurp(app() / "bin" / "xray.exe"), "new xray");  // the files are in place
    EXPECT_EQ(count(r.out, "\"done\""), 0u);
}

TEST_F(UpdaterE2E, RunsWithoutALogWhenItsFolderCannotBeMade) {
    publish({});
    std::filesystem::remove_all(app() / "logs");
    spill(app() / "logs", "a file where the log folder belongs");
    expectInstalled(runUpdater(baseArgs()));
}

// The product itself: its usage, and the failures that come before any network.
TEST_F(UpdaterE2E, ProductProgramUsageAndEarlyFailures) {
    const auto help = runUpdater({"--help"}, {}, ZELK_PRODUCT_UPDATER);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_EQ(help.err.rfind(std::string("Usage of ") + ZELK_PRODUCT_UPDATER + ":\n  -app-dir string\n", 0), 0u);
    EXPECT_NE(help.err.find("current-version"), std::string::npos);

    const auto none = runUpdater({}, {}, ZELK_PRODUCT_UPDATER);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "manifest and app-dir are required\n");
    EXPECT_EQ(none.out, errorEvent("manifest and app-dir are required") + "\n");

    const auto bad = runUpdater({"--app-dir", app().string(), "--timeout", "abc"}, {}, ZELK_PRODUCT_UPDATER);
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err.rfind("invalid value \"abc\" for flag -timeout: parse error\nUsage of ", 0), 0u);
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(std::filesystem::exists(app() / "logs" / "updater-20240101.log"));  // no log was touched
}

// Every request, body included, ends within the client's limit.
TEST_F(UpdaterE2E, RequestTimeLimitCoversTheBody) {
    publish({});
    ::setenv("SSL_CERT_FILE", (root_ / "server" / "ca.pem").c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    HttpClient client(std::nullopt, std::chrono::milliseconds(1000));
    const auto started = std::chrono::steady_clock::now();
    const std::string target = url("/updates/stall/zelkvpn-win/pkg.zip");
    auto body = client.fetchBytes(target);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message().rfind("Get \"" + target + "\": Operation timed out after", 0), 0u)
        << body.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(client.fetchBytes(url("/updates/zelkvpn-win/update.json")));

    // Manifests and signatures are capped.
    spill(root_ / "www" / "updates" / "big.json", std::string(kMaxMetadataBody + 1, ' '));
    auto big = client.fetchBytes(url("/updates/big.json"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "response body over 1048576 bytes");
    curl_global_cleanup();
}

}  // namespace
}  // namespace zelk::updater
