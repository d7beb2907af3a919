#pragma once
// How the Wintun binding loads a library and finds its entry points: LoadLibraryExW,
// GetProcAddress, FreeLibrary and GetLastError on Windows; dlopen and dlsym on Linux,
// where the stand-in wintun.dll leaves its Windows error codes in errno.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zelk::engine::wintun {

using ModuleHandle = void*;

struct LoadedLibrary {
    ModuleHandle module = nullptr;  // null: the load failed
    uint32_t error = 0;             // the thread's last-error code after a failed load (0: none reported)
};

// Loads the library at an absolute path, never through a search. Windows: one LoadLibraryExW
// without flags, the thread's error mode set to SEM_FAILCRITICALERRORS for the call.
LoadedLibrary load_library(const std::filesystem::path& path);

// The address of an exported entry point, or null.
void* find_entry_point(ModuleHandle module, const char* name);

void free_library(ModuleHandle module);

// The calling thread's last-error code, read right after a call that failed.
uint32_t last_error();

// The full path of the running executable; nothing when the system cannot give it.
std::optional<std::filesystem::path> executable_path();

}  // namespace zelk::engine::wintun
