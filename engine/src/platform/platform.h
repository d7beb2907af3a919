#pragma once
// What the engine needs of the operating system outside the TUN device: a message box, the
// executable's path, an immediate end of the process and the elevation check. Windows
// implements them with Win32; the Linux stand-in lives beside it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelk::engine::platform {

// A modal box with an error icon and an OK button, no owner window; returns once it is closed.
void show_error_box(std::string_view caption, std::string_view text);

// The full path of the executable that loaded the library.
std::optional<std::filesystem::path> executable_path();

// Ends the process at once: no unwinding, no clean-up, no atexit handlers.
[[noreturn]] void fail_fast();

// Whether the process runs with administrator rights. Failures of the check print their line
// on standard error and count as not elevated.
bool is_elevated();

}  // namespace zelk::engine::platform
