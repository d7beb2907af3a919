#pragma once
// Starts the built zelkvpn-core.exe as a real process in a home of its own: APPDATA, PROGRAMDATA
// and the per-user key folder point into a temporary folder, and app.json picks a free port, so runs
// never touch the user's data or a fixed port.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json/json.h"

namespace zelk::testing {

// A share link the core connects to on the simulated host, through the stand-in proxy programs.
inline constexpr char kConnectableLink[] =
    "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@127.0.0.1:443?type=tcp&security=reality"
    "&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome#Reachable";

// A second server the core connects to on the simulated host, on a public address of the
// documentation range (a change of server changes what the kill switch's block lets through).
inline constexpr char kOtherServerLink[] =
    "vless://6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b@198.51.100.7:443?type=tcp&security=reality"
    "&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome#Other";

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long statusKiB(pid_t pid, const std::string& key);

class CoreHome {
public:
    CoreHome();
    ~CoreHome();
    CoreHome(const CoreHome&) = delete;
    CoreHome& operator=(const CoreHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // APPDATA\ZelkVPN: where app.json lies.
    std::filesystem::path defaultDataDir() const { return root_ / "appdata" / "ZelkVPN"; }
    // The data folder app.json names (not created in advance).
    std::filesystem::path dataDir() const { return root_ / "data"; }
    std::filesystem::path keyHome() const { return root_ / "keys"; }
    // PROGRAMDATA\ZelkVPN: the folder only an administrator writes, where the network journal lives.
    std::filesystem::path protectedDir() const { return root_ / "programdata" / "ZelkVPN"; }
    std::filesystem::path journal() const { return protectedDir() / "network-journal.json"; }
    // The core's own files (settings.json, profiles.dat, xray.json, logs/): this user's folder in
    // protectedDir().
    std::filesystem::path coreDir() const;
    // Where the proxy program writes xray-access.log and xray-error.log, which the logs route reads.
    std::filesystem::path proxyLogDir() const { return coreDir() / "logs"; }

    // Cores of this home start from the program folder dir (zelkvpn-core.exe in it) instead of
    // ZELK_BIN_DIR.
    void setProgramFolder(std::filesystem::path dir) { programFolder_ = std::move(dir); }
    std::filesystem::path programFolder() const;

    // app.json with HTTPListen on a free port and DataDir at dataDir(), plus extra members.
    void writeAppJson(const json::Json& extra = json::Json::object()) const;
    // Makes this process use the same per-user key as the cores started in this home.
    void actAsSameUser() const;
    // Cores of this home start without PROGRAMDATA: the machine folder is then the stand-in's
    // "programdata" beside APPDATA, which is protectedDir() all the same.
    void unsetProgramData() { programDataUnset_ = true; }
    bool programDataUnset() const { return programDataUnset_; }

private:
    std::filesystem::path root_;
    std::filesystem::path programFolder_;
    bool programDataUnset_ = false;
};

class CoreProcess {
public:
    // Starts the core; it runs until stop() or destruction.
    explicit CoreProcess(const CoreHome& home);
    // Starts the core as another user (`user` as user and group id, set with setresgid and
    // setresuid between fork and exec, so the caller must be root), the home handed to that user
    // first: the stand-in for the program folder's core started by another Windows user.
    CoreProcess(const CoreHome& home, uid_t user);
    // Starts the core as the elevated half of user's token (the caller must be root): real uid
    // user, effective and saved uid root, set with setresuid between fork and exec. The home is
    // left as it is. The core then acts for user (fs::runningUser()) with root's rights; the
    // kernel starts it in secure mode, so TMPDIR is not read there.
    struct ElevatedFor {
        uid_t user;
    };
    CoreProcess(const CoreHome& home, ElevatedFor elevated);
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    // Waits for the core's "listening" line; nothing when it exits first or takes too long.
    std::optional<uint16_t> waitListening(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Exit code after the process ends by itself; nothing when it still runs after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    // Ends the process (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    // Ends the process at once with SIGKILL, as a crash would, and reaps it.
    void kill();
    pid_t pid() const { return pid_; }
    std::string stderrText() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stderrPath_;
};

// A loopback TCP port that is free at the time of the call (app.json's LocalSocksPort): never one
// the system hands out for a bind to port 0, as the core's own listener in these tests binds, and
// never the same twice in one process.
uint16_t freePort();

// Waits until the core has logged text at least as often as given (its background tasks log
// their end).
bool waitLogged(const CoreProcess& core, const std::string& text, size_t times = 1);

}  // namespace zelk::testing
