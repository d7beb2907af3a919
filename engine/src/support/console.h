#pragma once
// The engine's direct console lines (step banners, failure lines) on the host process's
// standard output and standard error. Each call writes one whole line and a line feed.

#include <string_view>

namespace zelk::engine {

void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace zelk::engine
