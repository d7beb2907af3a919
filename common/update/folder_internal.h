#pragma once
// What the two halves of folder.h share.

#include <filesystem>

#include "common/base/result.h"
#include "common/update/folder.h"

namespace zelk::update {

// Runs the tests' hook, when one is set, before a mutating operation.
Status fileOpHook(FileOp op, const std::filesystem::path& path);

}  // namespace zelk::update
