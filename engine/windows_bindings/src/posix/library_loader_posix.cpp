// The library loader on Linux: dlopen and dlsym over the stand-in wintun.dll. A failed
// load reports the Windows code LoadLibraryExW would leave: ERROR_MOD_NOT_FOUND (126) for a
// missing file, ERROR_BAD_EXE_FORMAT (193) for one that is not a loadable library.

#include <dlfcn.h>

#include <cerrno>
#include <system_error>

#include "engine/windows_bindings/src/library_loader.h"

namespace zelk::engine::wintun {

LoadedLibrary load_library(const std::filesystem::path& path) {
    if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return {module, 0};
    std::error_code ec;
    const uint32_t code = std::filesystem::exists(path, ec) ? 193 : 126;
    errno = static_cast<int>(code);
    return {nullptr, code};
}

void* find_entry_point(ModuleHandle module, const char* name) { return dlsym(module, name); }

void free_library(ModuleHandle module) { dlclose(module); }

uint32_t last_error() { return static_cast<uint32_t>(errno); }

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

}  // namespace zelk::engine::wintun
