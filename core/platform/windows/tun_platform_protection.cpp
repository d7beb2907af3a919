#include "core/platform/windows/tun_platform_protection.h"

#include "common/log/log.h"

namespace zelk::platform {
namespace {

class NoProtection final : public ProtectionSteps {
public:
    void applyProtection(const ProtectionTarget&, const OneShot& canceled) override {
        if (canceled.fired()) return;
        log::line("tun: protection skipped: DNS, firewall and IPv6 protection are not part of this build");
    }
    Status applyDNSFirewallRules(const std::string&, const std::vector<std::string>&) override {
        log::line("tun: dns firewall skipped: not part of this build");
        return {};
    }
    void removeDNSFirewallRules() override { log::line("tun: dns firewall removal skipped: nothing was applied"); }
    void restoreSystemDNS() override { log::line("tun: dns restore skipped: nothing was applied"); }
    void restoreIPv6() override { log::line("tun: ipv6 restore skipped: nothing was applied"); }
};

}  // namespace

std::unique_ptr<ProtectionSteps> makeNoProtection() { return std::make_unique<NoProtection>(); }

}  // namespace zelk::platform
