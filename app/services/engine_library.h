#pragma once
// Opening a shared library by its full path and finding a function in it, one implementation
// per host. No Qt here: the Windows half compiles in the MinGW build.

#include <filesystem>

#include "common/base/result.h"

namespace zelk::app::engine_library {

// Opens exactly this file; the system's library search never picks another file of the same
// name. The handle stays valid for the life of the process (nothing closes it).
Result<void*> open(const std::filesystem::path& file);
// The address of an exported function.
Result<void*> symbol(void* library, const char* name);

}  // namespace zelk::app::engine_library
