// Compiled once per build of the program, with ZELK_UPDATE_HOST and ZELK_UPDATE_PUBLIC_KEY
// defined by CMake (the product's settings, or the end-to-end tests' own).
#include "build_settings.h"

namespace zelk::updater {

std::string_view builtInUpdateHost() { return ZELK_UPDATE_HOST; }
std::string_view builtInPublicKey() { return ZELK_UPDATE_PUBLIC_KEY; }

}  // namespace zelk::updater
