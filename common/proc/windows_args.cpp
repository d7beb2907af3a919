#include "common/proc/windows_args.h"

#include "common/base/strings.h"

namespace zelk::proc {
namespace {

bool needsQuotes(std::string_view arg) {
    if (arg.empty()) return true;
    return arg.find_first_of(" \t\n\v\r\"") != std::string_view::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Parses arguments from pos on (the part after the program name).
void splitArgsFrom(std::string_view line, size_t pos, std::vector<std::string>& out) {
    const size_t n = line.size();
    while (true) {
        while (pos < n && isBlank(line[pos])) ++pos;
        if (pos >= n) return;
        std::string arg;
        bool quoted = false;
        while (pos < n) {
            const char c = line[pos];
            if (c == '\\') {
                size_t slashes = 0;
                while (pos < n && line[pos] == '\\') ++slashes, ++pos;
                if (pos < n && line[pos] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2 == 1) {
                        arg += '"';
                        ++pos;
                    }
                    // An even count leaves the quote to be read as a delimiter below.
                } else {
                    arg.append(slashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && pos + 1 < n && line[pos + 1] == '"') {
                    arg += '"';
                    pos += 2;
                    continue;
                }
                quoted = !quoted;
                ++pos;
                continue;
            }
            if (!quoted && isBlank(c)) break;
            arg += c;
            ++pos;
        }
        out.push_back(std::move(arg));
    }
}

}  // namespace

std::string quoteWindowsArg(std::string_view arg) {
    if (!needsQuotes(arg)) return std::string(arg);
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            out.append(slashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(slashes, '\\');
            out += c;
        }
        slashes = 0;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

bool isNetshLiteral(std::string_view arg) {
    const size_t eq = arg.find('=');
    if (eq == 0 || eq == std::string_view::npos) return false;
    for (size_t i = 0; i < eq; ++i) {
        const char c = arg[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    const std::string_view value = arg.substr(eq + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('"') != std::string_view::npos) return false;
    return inner.empty() || inner.back() != '\\';
}

bool isNetshProgram(std::string_view program) {
    const size_t slash = program.find_last_of("\\/");
    std::string base = toLowerAscii(slash == std::string_view::npos ? program : program.substr(slash + 1));
    return base == "netsh" || base == "netsh.exe";
}

std::string buildWindowsArgs(const std::vector<std::string>& args, bool netshLiterals) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += (netshLiterals && isNetshLiteral(a)) ? a : quoteWindowsArg(a);
    }
    return out;
}

std::string buildWindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    const bool blank = program.find_first_of(" \t") != std::string_view::npos;
    if (blank) line += '"';
    line.append(program);
    if (blank) line += '"';
    if (!args.empty()) {
        line += ' ';
        line += buildWindowsArgs(args, isNetshProgram(program));
    }
    return line;
}

std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
    std::vector<std::string> out;
    size_t pos = 0;
    const size_t n = line.size();
    std::string program;
    if (pos < n && line[pos] == '"') {
        ++pos;
        while (pos < n && line[pos] != '"') program += line[pos++];
        if (pos < n) ++pos;
    } else {
        while (pos < n && !isBlank(line[pos])) program += line[pos++];
    }
    out.push_back(std::move(program));
    splitArgsFrom(line, pos, out);
    return out;
}

std::vector<std::string> splitWindowsArgs(std::string_view args) {
    std::vector<std::string> out;
    splitArgsFrom(args, 0, out);
    return out;
}

}  // namespace zelk::proc
