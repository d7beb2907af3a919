#include "engine/src/support/console.h"

#include <cstdio>
#include <string>

namespace zelk::engine {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

void print_out(std::string_view line) { write_line(stdout, line); }

void print_err(std::string_view line) { write_line(stderr, line); }

}  // namespace zelk::engine
