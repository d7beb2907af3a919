#pragma once
// The version of this build of the app: what the update check compares with and what the
// screens show. It is the product's version, set in the top CMakeLists.txt.

#include "zelk/version.h"

namespace zelk::app {

inline constexpr const char* kAppVersion = kProductVersion;

}  // namespace zelk::app
