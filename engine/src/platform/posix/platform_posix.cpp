// Stand-in for this development machine: the message box becomes a line on standard error,
// elevation is running as root.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "engine/src/platform/platform.h"
#include "engine/src/support/console.h"

namespace zelk::engine::platform {

void show_error_box(std::string_view caption, std::string_view text) {
    print_err("[message box] " + std::string(caption) + ": " + std::string(text));
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

void fail_fast() { std::abort(); }

bool is_elevated() { return geteuid() == 0; }

}  // namespace zelk::engine::platform
