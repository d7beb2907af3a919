#include "winsim/samples.h"

#include "common/fs/files.h"
#include "winsim/samples_data.h"

namespace zelk::winsim {

std::vector<std::string> sampleNames() {
    std::vector<std::string> out;
    for (const auto& s : kSampleHosts) out.emplace_back(s.name);
    return out;
}

std::optional<HostState> sampleHost(std::string_view name) {
    for (const auto& s : kSampleHosts) {
        if (name == s.name) {
            auto parsed = parseHostState(s.json);
            if (parsed) return *parsed;
        }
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
