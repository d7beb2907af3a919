#include "core/platform/windows/tun_platform_protection.h"

#include <algorithm>
#include <mutex>

#include "common/base/duration.h"
#include "common/base/strings.h"
#include "common/log/log.h"
#include "core/platform/windows/dns_protection.h"
#include "core/platform/windows/firewall_rules.h"
#include "core/platform/windows/ipv6_block.h"
#include "core/platform/windows/kill_switch_block.h"

namespace zelk::platform {
namespace {

// The protection state of the platform. protMu guards every record; each step holds it for its
// own duration, while the IPv6 binding switches run without it and take it only to record.
// The platform never runs the protection task and an undo at the same time (it cancels the task
// and waits for it first), so the lock orders the task against the settings switches.
class WindowsProtection final : public ProtectionSteps {
public:
    WindowsProtection(proc::CommandRunner& runner, Clock& clock, ChangeJournal* journal)
        : runner_(runner),
          clock_(clock),
          journal_(journal != nullptr ? *journal : ownJournal_),
          dns_(runner),
          rules_(runner),
          block_(runner) {
        // All are called with protMu held.
        dns_.setPersist([this] { return persistLocked(); });
        rules_.setPersist([this] { return persistLocked(); });
        block_.setPersist([this] { return persistLocked(); });
    }

    void applyProtection(const ProtectionTarget& t, const OneShot& canceled) override {
        log::line("tun: protection start");
        const auto start = clock_.now();
        if (canceled.fired()) return;
        if (auto st = setInterfaceDNS(runner_, t.tunName, t.tunDNS); !st) {
            log::line("tun: protection set interface dns failed: " + st.error().message());
            return;
        }
        if (canceled.fired()) return;
        if (auto st = applySystemDNS(t); !st) {
            log::line("tun: protection apply system dns failed: " + st.error().message());
            return;
        }
        if (t.dnsProtection) {
            if (canceled.fired()) return;
            if (auto st = applyDNSFirewallRulesIfStillOn(t); !st) {
                log::line("tun: protection dns firewall failed: " + st.error().message());
                return;
            }
        }
        if (canceled.fired()) return;
        withLock([&] { rules_.removeQUICRule(); });
        if (canceled.fired()) return;
        blockIPv6(t.tunName);
        withLock([&] { (void)rules_.applyIPv6FirewallRules(); });
        log::line("tun: protection done in " + formatDuration(clock_.now() - start));
    }

    Status applyDNSFirewallRules(const std::string& tunName, const std::vector<std::string>& servers) override {
        std::lock_guard lock(protMu_);
        return rules_.applyDNSFirewallRules(tunName, servers);
    }

    void removeDNSFirewallRules() override {
        std::lock_guard lock(protMu_);
        rules_.removeDNSFirewallRules();
    }

    void restoreSystemDNS() override {
        std::lock_guard lock(protMu_);
        (void)dns_.restoreSystemDNS();
    }

    void restoreIPv6() override {
        const auto start = clock_.now();
        std::vector<std::string> names;
        withLock([&] { names = ipv6Adapters_; });
        // Adapter by adapter: switching IPv6 on everywhere would turn it on where the user had it off.
        (void)enableIPv6(runner_, names,
                         [&](const std::string& name) { withLock([&] { std::erase(ipv6Adapters_, name); }); });
        withLock([&] {
            (void)persistLocked();
            rules_.removeIPv6FirewallRules();
            rules_.removeQUICRule();
        });
        log::line("tun: cleanup protection done in " + formatDuration(clock_.now() - start));
    }

    Status applyKillSwitchBlock(const KillSwitchScope& scope) override {
        std::lock_guard lock(protMu_);
        return block_.apply(scope);
    }

    bool removeKillSwitchBlock() override {
        std::lock_guard lock(protMu_);
        return block_.remove();
    }

    void adopt(const NetworkRecord& record) override {
        std::lock_guard lock(protMu_);
        dns_.adopt(record.dns);
        rules_.adopt(record.firewall);
        block_.adopt(record.killSwitch);
        ipv6Adapters_ = record.ipv6Off;
    }

private:
    template <class Fn>
    void withLock(Fn&& fn) {
        std::lock_guard lock(protMu_);
        fn();
    }

    Status applySystemDNS(const ProtectionTarget& t) {
        std::lock_guard lock(protMu_);
        const bool protectionNow = t.dnsProtectionNow ? t.dnsProtectionNow() : t.dnsProtection;
        return dns_.applySystemDNS(t.tunName, t.tunDNS, protectionNow);
    }

    // The rules follow the switch as Prepare read it, unless it has been turned off since: the
    // switch's own removal may already have run.
    Status applyDNSFirewallRulesIfStillOn(const ProtectionTarget& t) {
        std::lock_guard lock(protMu_);
        if (t.dnsProtectionNow && !t.dnsProtectionNow()) return {};
        return rules_.applyDNSFirewallRules(t.tunName, t.tunDNS);
    }

    // The protection's part of the journal. Called with protMu held.
    Status persistLocked() {
        auto st = journal_.update([&](NetworkRecord& r) {
            r.dns = dns_.record();
            r.firewall = rules_.record();
            r.killSwitch = block_.record();
            r.ipv6Off = ipv6Adapters_;
        });
        if (!st) return Error::wrap("record network changes", st.error());
        return {};
    }

    // Switches IPv6 off on every adapter that has it. The adapters are recorded before the first
    // is switched, and those whose switch failed are dropped again. The TUN adapter is switched
    // too but not recorded: it goes away with the bridge, before any undo.
    void blockIPv6(const std::string& tunName) {
        auto names = ipv6EnabledAdapters(runner_);
        if (!names || names->empty()) return;
        std::vector<std::string> recorded;
        Status persisted;
        withLock([&] {
            for (const auto& name : *names) {
                if (equalFoldAscii(name, tunName)) continue;
                if (std::find(ipv6Adapters_.begin(), ipv6Adapters_.end(), name) != ipv6Adapters_.end()) continue;
                ipv6Adapters_.push_back(name);
                recorded.push_back(name);
            }
            if (recorded.empty()) return;
            persisted = persistLocked();
            if (!persisted) {
                for (const auto& name : recorded) std::erase(ipv6Adapters_, name);
            }
        });
        if (!persisted) {
            log::line("tun: protection ipv6 skipped: " + persisted.error().message());
            return;
        }
        std::vector<std::string> failed;
        for (const auto& name : *names) {
            if (!toggleIPv6(runner_, name, false)) failed.push_back(name);
        }
        withLock([&] {
            for (const auto& name : failed) {
                if (std::find(recorded.begin(), recorded.end(), name) != recorded.end()) std::erase(ipv6Adapters_, name);
            }
            (void)persistLocked();
        });
    }

    proc::CommandRunner& runner_;
    Clock& clock_;
    ChangeJournal ownJournal_;
    ChangeJournal& journal_;

    std::mutex protMu_;
    SystemDNS dns_;
    FirewallRules rules_;
    KillSwitchBlock block_;
    // Adapters whose IPv6 binding the core switched off and has not switched on again.
    std::vector<std::string> ipv6Adapters_;
};

}  // namespace

std::unique_ptr<ProtectionSteps> makeWindowsProtection(proc::CommandRunner& runner, Clock& clock, ChangeJournal* journal) {
    return std::make_unique<WindowsProtection>(runner, clock, journal);
}

}  // namespace zelk::platform
