#pragma once
// Windows only: the environment block a child is given (CreateProcessW with
// CREATE_UNICODE_ENVIRONMENT).

#include <string>
#include <vector>

#include "common/launch/process_launcher.h"

namespace zelk::launch::detail {

// The entries ("NAME=value") of the choice, unsorted.
std::vector<std::wstring> environmentEntries(Environment choice);

// The entries, with extra put in place of any entry of its name, as one block: sorted by name
// without regard to case as Windows wants it, each entry ended by a NUL and the block by another.
std::wstring environmentBlock(std::vector<std::wstring> entries, const std::wstring& extra = {});

}  // namespace zelk::launch::detail
