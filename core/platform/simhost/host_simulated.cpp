// The stand-in on Linux: the core's network commands and interface counters come from
// the simulated Windows host.
#include <cstdlib>

#include "common/fs/files.h"
#include "common/guard/user_folder.h"
#include "core/platform/host.h"
#include "winsim/host.h"
#include "winsim/runner.h"
#include "winsim/samples.h"

namespace zelk::platform {
namespace {

// The counters of the simulated host's adapters; an unknown index fails as GetIfEntry2 does.
class SimulatedCounters final : public InterfaceCounters {
public:
    explicit SimulatedCounters(std::shared_ptr<winsim::Host> host) : host_(std::move(host)) {}

    Result<IfRow> row(uint32_t index) override {
        auto s = host_->snapshot();
        if (!s) return s.error();
        const winsim::Adapter* a = winsim::findAdapterByIndex(*s, index);
        if (a == nullptr || !winsim::isPresent(*a)) return Error("The system cannot find the file specified.", 2);
        return IfRow{a->name, a->inOctets, a->outOctets};
    }

private:
    std::shared_ptr<winsim::Host> host_;
};

std::string fromEnvOr(const char* name, const std::filesystem::path& fallback) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
    const std::string path = fs::pathText(fallback);
    setenv(name, path.c_str(), 1);
    return path;
}

}  // namespace

Result<HostServices> openHostServices(const std::filesystem::path& dataDir) {
    // The simulated Windows host's files are no file of the product: the folder that holds them is
    // made for them here (the core itself writes nothing in the data folder), only as the user's
    // own and through no link, as every folder of the user's is reached.
    for (const char* name : {winsim::kStateEnv, winsim::kLogEnv}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') continue;
        if (auto folder = guard::openUserFolder(dataDir, true); !folder) {
            return Error::wrap("simulated host", folder.error());
        }
        break;
    }
    const std::string state = fromEnvOr(winsim::kStateEnv, dataDir / "winsim-host.json");
    const std::string log = fromEnvOr(winsim::kLogEnv, dataDir / "winsim-commands.log");
    auto host = winsim::Host::open({state, log}, winsim::sampleHost("laptop"));
    if (!host) return Error::wrap("simulated host", host.error());
    return HostServices{std::make_shared<winsim::SimulatedCommandRunner>(*host), std::make_shared<SimulatedCounters>(*host)};
}

}  // namespace zelk::platform
