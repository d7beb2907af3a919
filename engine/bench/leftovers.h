#pragma once
// What a bench run leaves on the machine while it runs: programs it started (v2ray keeps the far
// end's network namespace alive while it lives) and temporary folders (they hold the test key).
// All of it is ended and removed when the run ends, after a row that failed, and on SIGINT,
// SIGTERM or SIGHUP, so no run leaves anything behind.

#include <sys/types.h>

#include <filesystem>

namespace zelk::engine::bench {

// From now on SIGINT, SIGTERM and SIGHUP end the run through clean_up(), with exit code 128 + the
// signal. Call it once no thread may enter another network namespace any more.
void clean_up_on_signals();
void keep_child(pid_t pid);
// Before the child is reaped elsewhere: its id may be another process's after that.
void forget_child(pid_t pid);
void keep_folder(const std::filesystem::path& dir);
// Ends every child kept (SIGKILL) and reaps it, and removes every folder kept. Safe to call more
// than once.
void clean_up();

}  // namespace zelk::engine::bench
