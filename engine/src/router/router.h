#pragma once
// Decides for each outgoing IP packet whether it goes through the tunnel or is dropped, from
// the configured rules in list order, remembering the decision per flow.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/src/error.h"
#include "engine/src/logger/logger.h"
#include "engine/src/router/rules.h"

namespace zelk::engine {

class Router {
public:
    // The cache is emptied as a whole once it grows past this many flows.
    static constexpr size_t kMaxCachedFlows = 10'000;

    // Validates every rule's matcher, enabled or not, and fails with the first InvalidConfig.
    static VpnResult<std::shared_ptr<Router>> create(std::vector<RoutingRule> rules, std::shared_ptr<Logger> logger);

    // True to forward (Proxy, Direct), false to drop (Block); InvalidPacket when the packet
    // cannot be parsed. Safe to call from several threads.
    VpnResult<bool> route(std::span<const uint8_t> packet);

    size_t cached_flows() const;
    const std::vector<RoutingRule>& rules() const { return rules_; }

    Router(std::vector<RoutingRule> rules, std::shared_ptr<Logger> logger);

private:
    RuleAction decide(const PacketInfo& packet) const;

    const std::vector<RoutingRule> rules_;
    const RuleAction default_action_ = RuleAction::Proxy;
    const std::shared_ptr<Logger> logger_;

    // Never held while the rules are evaluated: two callers may both decide a new flow.
    mutable std::shared_mutex cache_mutex_;
    std::unordered_map<std::string, RuleAction> cache_;
};

// The flow a packet belongs to: protocol, source address and port, destination address and
// port (an absent port as 0). The protocol is part of it so that a rule on one protocol never
// decides a flow of another protocol between the same addresses and ports.
std::string flow_key(const PacketInfo& packet);

}  // namespace zelk::engine
