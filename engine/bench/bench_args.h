#pragma once
// The benches' command lines: whole numbers read strictly, so a mistyped option is refused with
// a message instead of ending the program with an uncaught exception.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace zelk::engine::bench {

// Exit code of a bench given options it cannot use.
inline constexpr int kUsageExit = 2;

// A whole decimal number and nothing else; nothing for any other text.
inline std::optional<uint64_t> whole_number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return static_cast<uint64_t>(value);
}

// Whether argv asks for the usage text.
inline bool asks_for_help(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

// Prints why the options were refused and the usage, on standard error; the exit code to use.
inline int refuse_options(const char* program, const std::string& why, const char* usage) {
    std::fprintf(stderr, "%s: %s\n%s", program, why.c_str(), usage);
    return kUsageExit;
}

}  // namespace zelk::engine::bench
