#pragma once
// What each operating system provides to the launcher: start a child, pump its output, reap it
// and end it. The watching and waiting built on top is shared (process.cpp).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/base/result.h"
#include "common/launch/process_launcher.h"

namespace zelk::launch::detail {

struct OsChild;
struct OsChildDeleter {
    void operator()(OsChild* c) const;
};
using OsChildPtr = std::unique_ptr<OsChild, OsChildDeleter>;

// How a reaped child ended.
struct OsExit {
    int64_t code = 0;    // exit code (Windows codes are unsigned); POSIX: 128 + the signal's number
                         // when a signal ended it
    std::string signal;  // POSIX: the name of the signal that ended it ("killed")
};

Result<OsChildPtr> spawn(const LaunchSpec& launchSpec);
// Blocks until output arrives or the child ends (or its end has been reaped and only output is
// awaited), at most `limit` when one is given; appends the output read to out and reports
// whether the output is still open (false once every writer has closed it, or when nothing is
// captured). Returns at once when there is nothing left to wait for.
bool pump(OsChild& c, std::string& out, std::optional<std::chrono::milliseconds> limit);
// The child's end, without waiting; nothing while it runs. Once it returned a value the child
// is gone and must not be signalled any more.
std::optional<OsExit> reap(OsChild& c);
// Forced end of a child that has not been reaped, and of its tree when it was started with
// killTree.
void terminate(OsChild& c);
// The child's process id.
int64_t processId(const OsChild& c);

}  // namespace zelk::launch::detail
