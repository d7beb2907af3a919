// The app runs elevated, so the engine library is loaded by its full path with the search for
// it and its dependencies restricted to the application folder and System32
// (LoadLibraryExW with LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32): a
// zelk_engine.dll or a dependency planted in the working folder or on PATH is never loaded.

#include <windows.h>

#include <string>
#include <system_error>

#include "app/services/engine_library.h"
#include "common/fs/files.h"

namespace zelk::app::engine_library {
namespace {

std::string systemText(DWORD err) { return std::system_category().message(static_cast<int>(err)); }

}  // namespace

Result<void*> open(const std::filesystem::path& file) {
    if (!file.is_absolute()) return Error("library path is not absolute: " + fs::pathText(file));
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return Error("LoadLibraryExW " + fs::pathText(file) + ": " + systemText(GetLastError()));
    return static_cast<void*>(module);
}

Result<void*> symbol(void* library, const char* name) {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(library), name);
    if (address == nullptr) return Error(std::string("GetProcAddress ") + name + ": " + systemText(GetLastError()));
    return reinterpret_cast<void*>(address);
}

}  // namespace zelk::app::engine_library
