#pragma once
// What the runner's benches share: child processes whose output is read line by line, and the
// program folder laid out as installed (a copy of the built runner, the engine library, the real
// core with the stand-in proxy and bridge programs in bin\) with a home of the bench's own
// (APPDATA, the per-user key, the simulated Windows host), cloudsim playing the maker's
// services, and one connectable server imported and chosen in the app's preferences.

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelk::runner::bench {

using Clock = std::chrono::steady_clock;

// How long a bench waits for any one step (a line, a port) before it gives up.
constexpr std::chrono::seconds kStepLimit{30};

// What the runner prints on its debug output at the steps the benches wait for.
inline constexpr char kReadyLine[] = "ZelkVPN: main screen ready";
inline constexpr char kConnectedLine[] = "zelk_vpn: tray menu offers Disconnect";
inline constexpr char kDisconnectedLine[] = "zelk_vpn: tray menu offers Connect";

// A started program with its standard output and error in one pipe.
class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::filesystem::path& workDir);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Seconds from the start until the output (from `from` on) held `line`; nothing when the
    // process fell silent for the step limit first.
    std::optional<double> waitFor(const std::string& line, size_t from = 0);
    // Reads what the program wrote meanwhile, without waiting.
    void drain();
    // Ends the process with `sig` and reaps it, reading its output meanwhile.
    int end(int sig);

    pid_t pid = -1;
    std::string output;

private:
    bool readSome(std::chrono::milliseconds limit);

    int _fd = -1;
    Clock::time_point _started;
};

// The bench's own program folder, home and maker's services; removed when it goes.
class Rig {
public:
    // Copies the built programs from `bin` (the build's bin folder). Fails loudly (exit 1) when
    // the core or cloudsim does not come up or the server is refused.
    explicit Rig(const std::filesystem::path& bin);
    ~Rig();

    // The installed-like folder that holds zelk_vpn.exe and zelkvpn-core.exe.
    const std::filesystem::path& folder() const { return _folder; }
    const std::filesystem::path& work() const { return _work; }
    // The environment the programs run in: this one, with the bench's home and services.
    const std::vector<std::string>& env() const { return _env; }
    // Forces the offscreen platform even where a display is set.
    void forceOffscreen();
    // Shows the programs' windows on the X display `display` (":99") through Qt's xcb platform.
    void useDisplay(const std::string& display);

    // Ends every process still running from the folder (a core the app started for itself
    // outlives the runner) by its id; with removeFolder, waits for them and removes the rig's
    // home too (a bench ended by a signal).
    void endLeftovers(bool removeFolder = false) const;
    // The first process running the given program of the folder, or -1.
    pid_t findProgram(const std::string& name) const;

private:
    bool findAny() const;

    std::filesystem::path _work, _folder;
    std::vector<std::string> _env;
    std::optional<Child> _cloud;
};

// A field of /proc/<pid>/status ("VmRSS", ...), in its own unit; 0 when absent.
long statusField(pid_t pid, const std::string& name);

template <class T>
T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace zelk::runner::bench
