#pragma once
// The update server host and the manifest signing key this program was built with.

#include <string_view>

namespace zelk::updater {

std::string_view builtInUpdateHost();
std::string_view builtInPublicKey();

}  // namespace zelk::updater
