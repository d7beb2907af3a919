#pragma once
// The user a process acts for on Windows: the token's user (TokenUser), which both halves of a
// split administrator token share, the elevated one too.

#include <vector>

#include "common/base/result.h"

namespace zelk::fs {

// The token user's SID, as its bytes.
Result<std::vector<unsigned char>> tokenUser();

}  // namespace zelk::fs
