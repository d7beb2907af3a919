#pragma once
// The version of this build of the app: what the update check compares with and what the
// screens show.

namespace zelk::app {

inline constexpr const char* kAppVersion = "1.4.12";

}  // namespace zelk::app
