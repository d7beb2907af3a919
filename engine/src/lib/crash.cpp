#include "engine/src/lib/crash.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string_view>

#include "common/base/time.h"
#include "engine/src/platform/platform.h"

namespace zelk::engine {
namespace {

std::atomic<bool> g_hook_installed{false};

// The source position from the engine's own folder on, not the build machine's path.
std::string location_text(const std::source_location& where) {
    std::string_view file = where.file_name();
    if (const size_t at = file.rfind("/engine/"); at != std::string_view::npos) file.remove_prefix(at + 1);
    return std::string(file) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void append_crash_log(const std::string& message) {
    const auto exe = platform::executable_path();
    if (!exe || !exe->has_parent_path()) return;
    const CivilTime t = toLocalCivil(Time::now());
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d] ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::ofstream log(exe->parent_path() / "zelk_crash.log", std::ios::app | std::ios::binary);
    log << stamp << message << '\n';  // a log that cannot be written is ignored
}

}  // namespace

std::string panic_message(const PanicReport& report) {
    const std::string where = "\n\nLocation: " + location_text(report.location);
    if (report.fixed_text) return "ZelkVPN Panic: " + *report.fixed_text + where;
    return "ZelkVPN Panic occurred" + where;
}

void install_panic_hook() { g_hook_installed.store(true); }

void panic_hook(const PanicReport& report) {
    const std::string message = panic_message(report);
    append_crash_log(message);
    const bool has_nul = message.find('\0') != std::string::npos;
    platform::show_error_box("ZelkVPN Error", has_nul ? "Panic occurred" : message);
}

void fatal_failure(const PanicReport& report) {
    // One failing thread reports; any other that fails meanwhile waits for the process to end.
    static std::mutex reporting;
    reporting.lock();
    if (g_hook_installed.load()) {
        try {
            panic_hook(report);
        } catch (...) {
            // Reporting failed too (no memory, most likely): end the process all the same.
        }
    }
    platform::fail_fast();
}

void fatal(const char* text, std::source_location where) { fatal_failure(PanicReport{std::string(text), where}); }

}  // namespace zelk::engine
