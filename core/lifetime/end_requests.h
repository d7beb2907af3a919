#pragma once
// What tells the core to end, turned into one call, so the core can leave the network as the
// user chose before it goes: here SIGTERM, SIGINT and SIGHUP (SIGTERM is also the parent-death
// signal of a core that its starter asked to end with it); on Windows console Ctrl+C,
// Ctrl+Break, close, log-off and shut-down, and the end of the process that started the core
// when that process handed it a handle to wait on.

#include <chrono>
#include <functional>
#include <string>

namespace zelk::lifetime {

// onEnd runs once, on a thread of its own, with what asked the core to end ("SIGTERM", "the
// program that started it ended", "console close", ...); later requests are only logged.
// Console close, log-off and shut-down end the process on Windows as soon as their handler
// returns: the handler waits for endDone() up to limit.
void watchEndRequests(std::function<void(const std::string& reason)> onEnd, std::chrono::milliseconds limit);

// The core has put things in order and may be ended now.
void endDone();

}  // namespace zelk::lifetime
