#pragma once

#include <string_view>
#include <variant>

#include "winsim/ps/ast.h"

namespace zelk::winsim::ps {

std::variant<Script, ParseError> parseScript(std::string_view text);

}  // namespace zelk::winsim::ps
