#pragma once
// Decides for each outgoing IP packet whether it goes through the tunnel or is dropped, from
// the configured rules in list order, remembering the decision per flow.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/src/error.h"
#include "engine/src/logger/logger.h"
#include "engine/src/router/rules.h"

namespace zelk::engine {

// The flow a packet belongs to: protocol, source address and port, destination address and
// port (an absent port as 0). The protocol is part of it so that a rule on one protocol never
// decides a flow of another protocol between the same addresses and ports. Kept as bytes, not
// text: every packet builds one.
struct FlowKey {
    uint8_t protocol = 0;
    uint8_t family = 0;  // 4 or 6
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
    std::array<uint8_t, 16> source{};
    std::array<uint8_t, 16> destination{};
    bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
    size_t operator()(const FlowKey& key) const;
};

FlowKey flow_key(const PacketInfo& packet);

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
    std::unordered_map<FlowKey, RuleAction, FlowKeyHash> cache_;
};

}  // namespace zelk::engine
