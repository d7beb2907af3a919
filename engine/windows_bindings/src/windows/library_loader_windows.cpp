// The Win32 library loader for wintun.dll.

#include <windows.h>

#include "common/base/windows/wide_text.h"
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

std::optional<std::filesystem::path> executable_path() { return win::executablePath(); }

}  // namespace zelk::engine::wintun
