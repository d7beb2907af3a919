#pragma once
// Windows only: text between UTF-8 (or a code page) and the UTF-16 of the Win32 "W" calls, and
// the running program's own path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::win {

// CP_UTF8, without pulling <windows.h> into every includer.
inline constexpr unsigned kUtf8CodePage = 65001;

// Bytes of `codePage` (UTF-8 unless named) to UTF-16; what is not valid there becomes U+FFFD.
std::wstring widen(std::string_view text, unsigned codePage = kUtf8CodePage);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);
// The same, but nothing when the text is not valid UTF-16 (an unpaired surrogate).
std::optional<std::string> narrowStrict(std::wstring_view text);

// The running program's executable: GetModuleFileNameW(NULL), which names the host program even
// when called from a DLL. Nothing when it cannot be read.
std::optional<std::filesystem::path> executablePath();

}  // namespace zelk::win
