#pragma once
// Programs the updater's tests start: the updater itself, the HTTPS server, stand-ins for the
// app's processes.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zelk::updater::testing {

using Environment = std::map<std::string, std::string>;

struct ProcessResult {
    int exitCode = -1;  // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs the program to its end with exactly the given environment and collects both outputs.
ProcessResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& args, const Environment& env);

// strace(1) is installed and may trace here: the suites that stop or kill the updater at a given
// system call skip without it.
bool haveStrace();

// A program running in the background, killed and collected when the object goes.
class Child {
public:
    Child(const std::filesystem::path& program, const std::vector<std::string>& args, bool captureStdout);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // One line of its standard output (without the line feed); empty at its end.
    std::string readLine();
    // Waits (at most 10 s) until the process runs the given program file; false if it never does.
    bool waitUntilRunning(const std::filesystem::path& program);
    // Collects the process without killing it; gives the raw wait status.
    int wait();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool collected_ = false;
    std::string buffered_;
};

}  // namespace zelk::updater::testing
