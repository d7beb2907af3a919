#pragma once
// Where the engine's lines go: its console lines (step banners, failure lines) and the echo of
// its log records, on the host process's standard output (progress) and standard error
// (failures). The C exports take no log callback from the host, so this is the engine's one
// sink. Each call writes one whole line and a line feed.

#include <string_view>

namespace zelk::engine {

void print_out(std::string_view line);
void print_err(std::string_view line);

}  // namespace zelk::engine
