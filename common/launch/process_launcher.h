#pragma once
// The one seam through which every program of the product is started: the core's (xray.exe,
// tun2socks.exe), the core itself, the command-line tools the command runner runs, and the
// hand-overs between the app and the updater. A started program dies with the process that
// started it: by force (a job object with kill-on-close on Windows, SIGKILL as the parent-death
// signal on Linux), or, for a program that puts things in order before it ends, by being asked
// to end; only a program started to outlive its starter is left alone. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/result.h"

namespace zelk::launch {

// What becomes of a program's standard output and standard error. Standard input is always
// connected to nothing.
enum class Output {
    Discard,  // connected to nothing
    Capture,  // both written into one in-memory buffer, in the order they were written
};

// What becomes of a program when the process that started it ends, however that ends.
enum class ParentEnd {
    Kill,      // ended by force at once
    AskToEnd,  // asked to end, and trusted to: SIGTERM as the parent-death signal on Linux; on
               // Windows it stays out of the kill-on-close job and is handed a handle of the
               // starting process to wait on (kParentProcessEnv names its value)
    Outlive,   // left running, tied to nothing: no job, no parent-death signal; destroying its
               // handle does not end it, and its windows show as it asks (not hidden)
};

// What a started program finds in its environment. The elevated programs start what they load
// (the command-line tools, PowerShell, the proxy program and the bridge) with nothing a
// user-level process could have set: a PATH or PSModulePath entry of the user's would have them
// load the user's code with administrator rights, and the user sets those for every process of
// theirs, the elevated ones included (HKCU\Environment).
enum class Environment {
    // The system's own variables only, none of the user's. Windows: built from the system's
    // folders (SystemRoot, ProgramFiles, ...), PATH of System32, the Windows folder, Wbem and
    // Windows PowerShell's folder, PSModulePath of the system's two module folders alone, TEMP
    // and TMP the Windows folder's Temp. Linux: PATH=/usr/sbin:/usr/bin:/sbin:/bin and the
    // variables that stand for Windows itself here (the simulated host's ZELK_WINSIM_*,
    // PROGRAMDATA) or for the build (the sanitizers' options).
    System,
    // System, plus the variables naming the user's own folders: APPDATA (and on Linux HOME and
    // XDG_DATA_HOME/XDG_STATE_HOME, which stand in for the profile Windows finds by the token).
    // For the core, whose data folder lies there.
    SystemAndUserFolders,
    // This process's environment as it is: for a program handed over to run as the user's own
    // (the updater, which starts the desktop program again).
    Inherit,
};

// The variables ("NAME=value", UTF-8) a program started with this choice finds, in the order
// the launcher passes them; on Windows it adds kParentProcessEnv for ParentEnd::AskToEnd.
std::vector<std::string> childEnvironment(Environment choice);

// On Windows, the environment variable that tells a program started with ParentEnd::AskToEnd
// which of its inherited handles is its starting process (the handle's value in decimal).
inline constexpr const char* kParentProcessEnv = "ZELK_PARENT_PROCESS";

struct LaunchSpec {
    std::filesystem::path program;  // full path of the program
    std::vector<std::string> args;  // each passed as one argument
    std::filesystem::path workDir;  // empty: the starting process's working folder
    launch::Output output = launch::Output::Discard;
    launch::ParentEnd parentEnd = launch::ParentEnd::Kill;
    // Outside the starting process's process group, so a terminal's Ctrl+C or hang-up reaches
    // the starter and not the program: a new session on Linux, a new process group on Windows.
    bool ownProcessGroup = false;
    // Ending the program (kill, or dropping the handle while it runs) ends what it started too:
    // it leads a process group of its own on Linux and sits in a kill-on-close job of its own on
    // Windows. On Windows dropping the handle closes that job, which also ends a child the program
    // left running when it exited.
    bool killTree = false;
    launch::Environment environment = launch::Environment::System;
};

// A started program. Destroying the handle ends a program that still runs (bounded wait).
class Process {
public:
    virtual ~Process() = default;

    // Ends the program by force; does nothing once it has ended.
    virtual void kill() = 0;
    // Waits at most timeout for the program to end, its output to be collected and the
    // onExit functions to have run; true when all that has happened.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
    virtual bool exited() const = 0;
    // How the program ended: success for exit code 0, else "exit status N" or "signal: killed".
    // Success while the program runs.
    virtual Status exitError() const = 0;
    // The exit code once the program has ended (on Linux 128 plus the signal's number when a
    // signal ended it, as shells report it); 0 while it runs. A Process that knows only
    // exitError reports -1 for a failure.
    virtual int64_t exitCode() const { return exitError() ? 0 : -1; }
    // Everything captured so far.
    virtual std::string output() const = 0;
    // The system's process id.
    virtual int64_t id() const = 0;
    // fn runs once when the program has ended and its output is collected: on a launcher
    // thread, or at once on the caller's thread when that has happened already.
    virtual void onExit(std::function<void()> fn) = 0;
};

class ProcessLauncher {
public:
    virtual ~ProcessLauncher() = default;
    // Starts the program hidden. A program that cannot be started is an error whose text holds
    // the path and the system's reason.
    virtual Result<std::unique_ptr<Process>> start(const LaunchSpec& launchSpec) = 0;
};

// The launcher of this operating system.
std::unique_ptr<ProcessLauncher> makeSystemLauncher();

}  // namespace zelk::launch
