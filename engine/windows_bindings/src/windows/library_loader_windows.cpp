// The Win32 library loader for wintun.dll.

#include <windows.h>

#include <string>

#include "engine/windows_bindings/src/library_loader.h"

namespace zelk::engine::wintun {

LoadedLibrary load_library(const std::filesystem::path& path) {
    // A missing or broken DLL must not raise the system's critical-error dialog on an
    // elevated service's desktop; the previous mode comes back after the one call.
    DWORD previous = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous);
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
    const DWORD error = module == nullptr ? GetLastError() : 0;
    SetThreadErrorMode(previous, nullptr);
    return {reinterpret_cast<ModuleHandle>(module), static_cast<uint32_t>(error)};
}

void* find_entry_point(ModuleHandle module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void free_library(ModuleHandle module) { FreeLibrary(static_cast<HMODULE>(module)); }

uint32_t last_error() { return static_cast<uint32_t>(GetLastError()); }

std::optional<std::filesystem::path> executable_path() {
    // GetModuleFileNameW(NULL) names the host executable, not this DLL. A result equal to the
    // buffer size means the path was cut: grow and ask again, up to the longest path Windows has.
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

}  // namespace zelk::engine::wintun
