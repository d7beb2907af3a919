#include "options.h"

#include <array>
#include <limits>

#include "common/base/strings.h"

namespace zelk::updater {
namespace {

enum class Kind { Text, Int, Switch };

struct OptionSpec {
    const char* name;
    Kind kind;
    const char* help;
};

// Alphabetical, the order of the usage text.
constexpr std::array<OptionSpec, 8> kOptions{{
    {"app-dir", Kind::Text, "application directory to update"},
    {"current-version", Kind::Text, "current app version (anti-downgrade)"},
    {"elevated", Kind::Switch, "internal flag to avoid elevation loops"},
    {"launch", Kind::Text, "exe to launch after update (inside app-dir, relative to it)"},
    {"manifest", Kind::Text, "update manifest URL"},
    {"timeout", Kind::Int, "seconds to wait for processes to exit"},
    {"ui", Kind::Switch, "show updater UI"},
    {"wait-for", Kind::Text, "comma-separated process names to wait for"},
}};

const OptionSpec* findOption(std::string_view name) {
    for (const auto& o : kOptions) {
        if (name == o.name) return &o;
    }
    return nullptr;
}

enum class NumError { None, Syntax, Range };

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix): "1_000", "0x_ff".
bool underscoreOK(std::string_view s) {
    char saw = '^';
    size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// Unsigned magnitude with the base taken from the prefix: 0x, 0o, 0b, or a leading 0 (octal).
NumError parseMagnitude(std::string_view s, uint64_t& out) {
    if (s.empty()) return NumError::Syntax;
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d = 0;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lower(c) >= 'a' && lower(c) <= 'z') {
            d = static_cast<unsigned>(lower(c) - 'a' + 10);
        } else {
            return NumError::Syntax;
        }
        if (d >= base) return NumError::Syntax;
        if (n >= cutoff) return NumError::Range;
        n *= base;
        const uint64_t next = n + d;
        if (next < n) return NumError::Range;
        n = next;
    }
    if (underscores && !underscoreOK(whole)) return NumError::Syntax;
    out = n;
    return NumError::None;
}

NumError parseInteger(std::string_view s, int64_t& out) {
    if (s.empty()) return NumError::Syntax;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    uint64_t magnitude = 0;
    if (auto err = parseMagnitude(s, magnitude); err != NumError::None) return err;
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    if ((!negative && magnitude >= kLimit) || (negative && magnitude > kLimit)) return NumError::Range;
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return NumError::None;
}

bool parseSwitch(std::string_view s, bool& out) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        if (s == t) return out = true, true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        if (s == f) return out = false, true;
    }
    return false;
}

void assign(Options& o, std::string_view name, std::string value) {
    if (name == "app-dir") o.appDir = std::move(value);
    else if (name == "current-version") o.currentVersion = std::move(value);
    else if (name == "launch") o.launch = std::move(value);
    else if (name == "manifest") o.manifest = std::move(value);
    else if (name == "wait-for") o.waitFor = std::move(value);
}

ParsedOptions fail(std::string_view line, std::string_view program) {
    ParsedOptions r;
    r.outcome = ParsedOptions::Outcome::Invalid;
    r.errorText = std::string(line) + "\n" + usageText(program);
    return r;
}

}  // namespace

std::string usageText(std::string_view program) {
    std::string out = "Usage of " + std::string(program) + ":\n";
    for (const auto& o : kOptions) {
        out += "  -";
        out += o.name;
        if (o.kind == Kind::Text) out += " string";
        if (o.kind == Kind::Int) out += " int";
        out += "\n    \t";
        out += o.help;
        const std::string_view name = o.name;
        if (name == "wait-for") out += " (default " + quote(kDefaultWaitFor) + ")";
        if (name == "timeout") out += " (default 90)";
        if (name == "ui") out += " (default true)";
        out += "\n";
    }
    return out;
}

ParsedOptions parseOptions(const std::vector<std::string>& args, std::string_view program) {
    ParsedOptions result;
    Options& opts = result.options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options
            dashes = 2;
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg, program);

        bool hasValue = false;
        std::string value;
        if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
            hasValue = true;
            value = std::string(name.substr(eq + 1));
            name = name.substr(0, eq);
        }
        const OptionSpec* option = findOption(name);
        if (!option) {
            if (name == "help" || name == "h") {
                result.outcome = ParsedOptions::Outcome::Help;
                result.errorText = usageText(program);
                return result;
            }
            return fail("flag provided but not defined: -" + std::string(name), program);
        }
        if (option->kind == Kind::Switch) {
            bool on = true;
            if (hasValue && !parseSwitch(value, on)) {
                return fail("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error",
                            program);
            }
            (name == "ui" ? opts.ui : opts.elevated) = on;
            continue;
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name), program);
            value = args[++i];
        }
        if (option->kind == Kind::Int) {
            int64_t n = 0;
            const NumError err = parseInteger(value, n);
            if (err != NumError::None) {
                return fail("invalid value " + quote(value) + " for flag -" + std::string(name) + ": " +
                                (err == NumError::Range ? "value out of range" : "parse error"),
                            program);
            }
            opts.timeout = n;
            continue;
        }
        assign(opts, name, std::move(value));
    }
    return result;
}

}  // namespace zelk::updater
