// libFuzzer target: the core's readers of what netsh, route and PowerShell print. On Windows a
// tool's output can hold names another user gave an adapter; here every command answers with
// the fuzzer's text (and its exit code), through the command layer the core uses. The first
// byte picks the reader, the second the exit code; the rest is the output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/proc/command_runner.h"
#include "core/platform/windows/dns_protection.h"
#include "core/platform/windows/ifstats.h"
#include "core/platform/windows/ipv6_block.h"
#include "core/platform/windows/netcmd.h"

namespace {

using namespace zelk;

// Answers every command with the same output.
class Echo final : public proc::CommandRunner {
public:
    Echo(int code, std::string output) : code_(code), output_(std::move(output)) {}
    Result<proc::CommandOutput> run(std::string_view, const std::vector<std::string>&, std::chrono::milliseconds) override {
        return proc::CommandOutput{code_, output_};
    }

private:
    int code_;
    std::string output_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zelk::platform;
    if (size < 2) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    Echo runner(data[1] % 4 == 0 ? 1 : 0, std::string(text));
    switch (data[0] % 12) {
    case 0: (void)parseInterfaceTable(text); break;
    case 1: (void)parseDefaultGateway(text); break;
    case 2: (void)parseNetAdapters(text); break;
    case 3: (void)parseDNSAdapters(text); break;
    case 4: (void)parseDoHServer(text); break;
    case 5: (void)interfaceIndex(runner, "ZelkVPN"); break;
    case 6: (void)defaultGatewayIPv4(runner); break;
    case 7: (void)listNetAdapters(runner, "ZelkVPN"); break;
    case 8: (void)listDNSAdapters(runner, "ZelkVPN"); break;
    case 9: (void)staticDNSAdapters(runner); break;
    case 10: (void)getDoHServer(runner, "1.1.1.1"); break;
    case 11:
        (void)ipv6EnabledAdapters(runner);
        (void)interfaceIndexByPrefix(runner, "Zelk");
        (void)removeTunAdapter(
            runner, {"{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}", "SWD\\Wintun\\{6B1E0C52-93A4-4D1F-8E27-5C0A9B3D7E41}"});
        break;
    }
    return 0;
}
