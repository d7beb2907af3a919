#pragma once
// Fatal internal failures of this library: a broken invariant, exhausted memory, an exception
// that reached an export boundary or the top of a task. Once the crash hook is installed, such
// a failure is appended to zelk_crash.log beside the host executable and shown in a message
// box; then the process ends at once, without unwinding. Only this library's own failures
// come here: the host process's terminate handler is left alone.

#include <optional>
#include <source_location>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>

namespace zelk::engine {

struct PanicReport {
    // A fixed text names the failure; a text composed at run time is not shown (it may hold
    // anything, secrets included).
    std::optional<std::string> fixed_text;
    std::source_location location;
};

// "ZelkVPN Panic: <text>\n\nLocation: file:line:column", or "ZelkVPN Panic occurred\n\n..."
// when the report carries no fixed text.
std::string panic_message(const PanicReport& report);

// Installs the hook once per process; later calls do nothing.
void install_panic_hook();

// The hook itself: crash log, then the message box (the thread waits until it is closed).
void panic_hook(const PanicReport& report);

// Runs the hook when it is installed and ends the process.
[[noreturn]] void fatal_failure(const PanicReport& report);

// A broken invariant with a fixed description.
[[noreturn]] void fatal(const char* text, std::source_location where = std::source_location::current());

// Runs f at an export boundary: whatever escapes it is a fatal failure located at the export.
template <class F>
auto guard_export(F&& f, std::source_location where = std::source_location::current()) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        fatal_failure(PanicReport{std::nullopt, where});
    }
}

// Starts a task that nobody awaits; an exception that escapes it is a fatal failure.
template <class Executor, class Awaitable>
void spawn_task(Executor ex, Awaitable task, std::source_location where = std::source_location::current()) {
    boost::asio::co_spawn(ex, std::move(task), [where](std::exception_ptr failure) {
        if (failure) fatal_failure(PanicReport{std::nullopt, where});
    });
}

}  // namespace zelk::engine
