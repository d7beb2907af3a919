// libFuzzer target: the IP header parser and the router's decision on whatever it accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "engine/src/router/router.h"

namespace {

using namespace zelk::engine;

RuleMatch match(RuleMatch::Value v) { return RuleMatch{std::move(v)}; }

// A router with one rule of each kind that looks at a packet, built once.
Router& router() {
    static std::shared_ptr<Router> r = [] {
        std::vector<RoutingRule> rules;
        rules.push_back({match(RuleMatch::And{{match(RuleMatch::Protocol{IpProtocol::Udp}), match(RuleMatch::Port{53})}}),
                         RuleAction::Direct, "dns", 0, true});
        rules.push_back({match(RuleMatch::IpRange{*parse_ip_address("10.0.0.0"), 8}), RuleAction::Block, "lan", 0, true});
        rules.push_back({match(RuleMatch::IpRange{*parse_ip_address("fd00::"), 8}), RuleAction::Block, "ula", 0, true});
        rules.push_back(
            {match(RuleMatch::Not{Boxed(match(RuleMatch::PortRange{1, 1023}))}), RuleAction::Proxy, "high", 0, true});
        rules.push_back({match(RuleMatch::Or{
                             {match(RuleMatch::Domain{"x"}), match(RuleMatch::IpAddress{*parse_ip_address("1.1.1.1")})}}),
                         RuleAction::Block, "one", 0, true});
        auto built = Router::create(std::move(rules), std::make_shared<Logger>());
        return std::move(built).value();
    }();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> packet(data, size);
    auto info = parse_packet(packet);
    auto decision = router().route(packet);
    // The router refuses exactly the packets the parser refuses.
    if (info.ok() != decision.ok()) std::abort();
    if (info.ok()) {
        const bool has_ports = info->protocol == IpProtocol::Tcp || info->protocol == IpProtocol::Udp;
        if (info->destination_port.has_value() && !has_ports) std::abort();
        if (info->source.is_v4() != info->destination.is_v4()) std::abort();
    }
    return 0;
}
