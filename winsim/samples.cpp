#include "winsim/samples.h"

#include "common/fs/files.h"
#include "winsim/samples_data.h"

namespace zelk::winsim {

namespace {

// Not a host: the outbound allow rules every Windows ships with, which each sample starts from.
constexpr std::string_view kDefaultRules = "windows-default-rules";

}  // namespace

std::vector<FirewallRule> windowsDefaultRules() {
    for (const auto& s : kSampleHosts) {
        if (s.name != kDefaultRules) continue;
        auto parsed = parseHostState(s.json);
        if (parsed) return std::move(parsed->firewallRules);
    }
    return {};
}

std::vector<std::string> sampleNames() {
    std::vector<std::string> out;
    for (const auto& s : kSampleHosts) {
        if (s.name != kDefaultRules) out.emplace_back(s.name);
    }
    return out;
}

std::optional<HostState> sampleHost(std::string_view name) {
    if (name == kDefaultRules) return std::nullopt;
    for (const auto& s : kSampleHosts) {
        if (name != s.name) continue;
        auto parsed = parseHostState(s.json);
        if (!parsed) return std::nullopt;
        std::vector<FirewallRule> rules = windowsDefaultRules();
        rules.insert(rules.end(), parsed->firewallRules.begin(), parsed->firewallRules.end());
        parsed->firewallRules = std::move(rules);
        return *parsed;
    }
    return std::nullopt;
}

Result<HostState> loadHost(std::string_view nameOrPath) {
    if (auto s = sampleHost(nameOrPath)) return *s;
    auto text = fs::readFile(fs::pathFromText(nameOrPath));
    if (!text) return text.error();
    return parseHostState(*text);
}

}  // namespace zelk::winsim
