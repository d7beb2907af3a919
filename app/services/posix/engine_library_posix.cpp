// dlopen with a path that holds a slash loads that file and nothing else (no search), and
// RTLD_NOW resolves every symbol the library needs at once, so a library with a missing
// dependency fails here rather than at its first call.

#include <dlfcn.h>

#include <string>

#include "app/services/engine_library.h"
#include "common/fs/files.h"

namespace zelk::app::engine_library {
namespace {

std::string lastError(const char* fallback) {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

Result<void*> open(const std::filesystem::path& file) {
    if (!file.is_absolute()) return Error("library path is not absolute: " + fs::pathText(file));
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return Error(lastError("cannot open library"));
    return handle;
}

Result<void*> symbol(void* library, const char* name) {
    ::dlerror();
    void* address = ::dlsym(library, name);
    if (address == nullptr) return Error(lastError("symbol not found") + " (" + name + ")");
    return address;
}

}  // namespace zelk::app::engine_library
