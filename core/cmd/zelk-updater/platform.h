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

// The application's programs, found by executable file name (case-insensitive).
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // Windows: tasklist /FI "IMAGENAME eq <name>"; a tasklist that cannot run answers false.
    virtual bool isProcessRunning(std::string_view name) = 0;
    // Windows: taskkill /IM <name> /F. Fails when nothing of that name was ended.
    virtual Status killProcess(std::string_view name) = 0;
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

// Starts the program without arguments in the working folder and does not wait for it. Its
// standard handles do not reach the updater's output.
Status launchProgram(const std::filesystem::path& program, const std::filesystem::path& workingDir);

// A certificate file that replaces the system's trust store for the update server: here the
// file named by SSL_CERT_FILE; Windows always uses its own store.
std::optional<std::filesystem::path> trustFileOverride();

// A file name as Windows compares names: every letter mapped to its upper case by the system's
// own table (the invariant locale's upper-casing; here the C.UTF-8 locale's). Two names with the
// same result are one file on Windows.
std::string upperCaseName(std::string_view utf8);

// One unbuffered write to standard output; failures are ignored.
void writeStdout(std::string_view data);
// Called once at the start: a reader of the events that goes away (the app closing while we
// run) must not end the run half way. Here a write into a closed pipe would raise SIGPIPE;
// on Windows WriteFile just fails.
void keepRunningWithoutReader();

// Files whose errors carry the system's error code (Error::code()), so a copy can tell a file
// held by a running program from other failures.
Result<std::FILE*> openForRead(const std::filesystem::path& path);
Result<std::FILE*> createTruncated(const std::filesystem::path& path, unsigned mode);
// A new file that no other program may change while it is open (Windows: shared for reading
// only; here mode 0600 in a folder of our own keeps other users out).
Result<std::FILE*> createUnshared(const std::filesystem::path& path);
// The file is in use by another program: Windows ERROR_SHARING_VIOLATION (32) or
// ERROR_LOCK_VIOLATION (33); here ETXTBSY, a running program's file opened for writing.
bool isSharingViolation(const Error& error);

}  // namespace zelk::updater
