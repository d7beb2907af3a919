#pragma once
// What the updater needs of the operating system. Each declaration has a Windows
// implementation (windows/) and one for this development host (posix/); CMake compiles one.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"

namespace zelk::updater {

// The application's programs: processes whose executable file has the name (case-insensitive)
// and lies inside the application folder. A program of the same name that runs from anywhere
// else (another product's xray.exe) is never waited for nor ended; nor is one whose executable
// cannot be read.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // Windows: the process snapshot and each candidate's image path
    // (QueryFullProcessImageNameW); here /proc/<pid>/exe.
    virtual bool isProcessRunning(std::string_view name, const std::filesystem::path& appDir) = 0;
    // Ends each such process (TerminateProcess; here SIGKILL). Fails when none was ended.
    virtual Status killProcess(std::string_view name, const std::filesystem::path& appDir) = 0;
};
std::unique_ptr<ProcessControl> systemProcessControl();

// Administrator rights for the application folder.
class Elevation {
public:
    virtual ~Elevation() = default;
    // True when the folder refuses a new file for lack of permission.
    virtual bool needsAdmin(const std::filesystem::path& folder) = 0;
    // True when the process runs with the administrators group in its token.
    virtual bool isAdmin() = 0;
    // Starts an elevated copy of this program with the given arguments; does not wait for it.
    virtual Status relaunchAsAdmin(const std::vector<std::string>& args) = 0;
};
std::unique_ptr<Elevation> systemElevation();

// The program's arguments as UTF-8, without the program path.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// A certificate file that replaces the system's trust store for the update server: on Linux the
// file named by SSL_CERT_FILE; Windows always uses its own store.
std::optional<std::filesystem::path> trustFileOverride();

// A file name as Windows compares names: every letter mapped to its upper case by the system's
// own table (the invariant locale's upper-casing; on Linux the C.UTF-8 locale's). Two names with
// the same result are one file on Windows.
std::string upperCaseName(std::string_view utf8);

// What a path names, without following a link at its end: a symbolic link, a junction or any
// other reparse point is a link (Windows: FILE_ATTRIBUTE_REPARSE_POINT; here lstat()). Devices,
// pipes and sockets are other.
enum class EntryKind { missing, file, folder, link, other };
Result<EntryKind> entryKind(const std::filesystem::path& path);

// One unbuffered write to standard output; failures are ignored.
void writeStdout(std::string_view data);
// Called once at the start: a reader of the events that goes away (the app closing while we
// run) must not end the run half way. Here a write into a closed pipe would raise SIGPIPE;
// on Windows WriteFile just fails.
void keepRunningWithoutReader();

// The file is in use by another program: Windows ERROR_SHARING_VIOLATION (32) or
// ERROR_LOCK_VIOLATION (33). Linux never refuses a rename for a file in use; ETXTBSY (a running
// program's file opened for writing) stands for it in the tests' injected failures.
bool isSharingViolation(const Error& error);

}  // namespace zelk::updater
