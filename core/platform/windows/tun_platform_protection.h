#pragma once
// The protection the TUN platform applies while connected and undoes afterwards: DNS on the
// TUN adapter and the other adapters, DNS-over-HTTPS registrations, the DNS firewall rules,
// IPv6 bindings and the IPv6 rule, and the kill switch's block. Each step keeps its own record of
// what it changed, so an undo acts on exactly that. The platform decides when each step runs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"
#include "core/platform/windows/change_journal.h"
#include "core/platform/windows/tun_platform_background.h"

namespace zelk::platform {

struct ProtectionTarget {
    std::string tunName;
    std::vector<std::string> tunDNS;
    bool dnsProtection = false;              // the DNS-protection switch when Prepare read it
    std::function<bool()> dnsProtectionNow;  // the switch as it is when a step asks
};

class ProtectionSteps {
public:
    virtual ~ProtectionSteps() = default;

    // The protection task, on the platform's executor after a successful Prepare. It tests
    // canceled before each of its steps and stops once it has fired.
    virtual void applyProtection(const ProtectionTarget& target, const OneShot& canceled) = 0;
    // The DNS-protection switch turned on while connected.
    virtual Status applyDNSFirewallRules(const std::string& tunName, const std::vector<std::string>& servers) = 0;
    virtual void removeDNSFirewallRules() = 0;
    // The other adapters' DNS servers and the DNS-over-HTTPS registrations, back as recorded.
    virtual void restoreSystemDNS() = 0;
    // IPv6 bindings back on where they were switched off, the IPv6 rule and the QUIC rule
    // removed. After a full cleanup it runs on the executor; the kill-switch teardown and the
    // repair at start run it on their own thread.
    virtual void restoreIPv6() = 0;
    // The kill switch's block (kill_switch_block.h): every outbound packet of any protocol, IPv4 and
    // IPv6, dropped unless it leaves through the tunnel or goes to the server, loopback or DHCP.
    // Recorded before it is made; nothing runs when it stands for scope already.
    virtual Status applyKillSwitchBlock(const KillSwitchScope& scope) = 0;
    // Lets the block go, the firewall profiles as they were; true when nothing of it is left.
    virtual bool removeKillSwitchBlock() = 0;
    // Takes over what the journal of an earlier run recorded (the other adapters' DNS, the
    // DNS-over-HTTPS registrations, the rule sets, the kill switch's block, the IPv6 bindings), so
    // the undo steps act on it.
    virtual void adopt(const NetworkRecord& record) = 0;
};

// The protection on Windows: the DNS client and firewall cmdlets, netsh and the adapter
// bindings, run through runner; clock times the log lines. Each change is written to journal
// before it is made (none: the record lives in memory only).
std::unique_ptr<ProtectionSteps> makeWindowsProtection(proc::CommandRunner& runner, Clock& clock,
                                                       ChangeJournal* journal = nullptr);

}  // namespace zelk::platform
