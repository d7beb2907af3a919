#pragma once
// The updater's command line. Options take one or two leading dashes; values come after "=" or
// as the next argument (switches only after "="); parsing stops at the first argument that is
// not an option, at a lone "-" or after "--". Failures print one line and the usage text.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::updater {

inline constexpr const char* kDefaultWaitFor = "zelk_vpn.exe,zelkvpn-core.exe,xray.exe,tun2socks.exe";

struct Options {
    std::string manifest;
    std::string appDir;
    std::string launch;
    std::string waitFor = kDefaultWaitFor;
    int64_t timeout = 90;  // seconds
    bool elevated = false;
    std::string currentVersion;
    bool ui = true;
};

struct ParsedOptions {
    enum class Outcome { Run, Help, Invalid };
    Outcome outcome = Outcome::Run;
    Options options;
    // For Help: the usage text; for Invalid: the failure line and the usage text. Both go to
    // standard error.
    std::string errorText;

    // 0 after "--help", 2 after a bad option (meaningless for Run).
    int exitCode() const { return outcome == Outcome::Help ? 0 : 2; }
};

// args excludes the program path; program is the path as invoked, for "Usage of %s:".
ParsedOptions parseOptions(const std::vector<std::string>& args, std::string_view program);

std::string usageText(std::string_view program);

}  // namespace zelk::updater
