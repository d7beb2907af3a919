#include "common/base/windows/wide_text.h"

#include <windows.h>

namespace zelk::win {

std::wstring widen(std::string_view text, unsigned codePage) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

namespace {

std::optional<std::string> toUtf8(std::wstring_view text, DWORD flags) {
    if (text.empty()) return std::string();
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, flags, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(CP_UTF8, flags, text.data(), size, out.data(), n, nullptr, nullptr) == 0) return std::nullopt;
    return out;
}

}  // namespace

std::string narrow(std::wstring_view text) { return toUtf8(text, 0).value_or(std::string()); }

std::optional<std::string> narrowStrict(std::wstring_view text) { return toUtf8(text, WC_ERR_INVALID_CHARS); }

std::optional<std::filesystem::path> executablePath() {
    // A result as long as the buffer means the path was cut: grow and ask again, up to the
    // longest path Windows has.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace zelk::win
