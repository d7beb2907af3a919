#include "engine/src/router/router.h"

#include <mutex>

namespace zelk::engine {

std::string flow_key(const PacketInfo& packet) {
    std::string key = std::to_string(static_cast<unsigned>(packet.protocol));
    key += ' ';
    key += packet.source.to_string();
    key += ':';
    key += std::to_string(packet.source_port.value_or(0));
    key += '-';
    key += packet.destination.to_string();
    key += ':';
    key += std::to_string(packet.destination_port.value_or(0));
    return key;
}

VpnResult<std::shared_ptr<Router>> Router::create(std::vector<RoutingRule> rules, std::shared_ptr<Logger> logger) {
    for (const RoutingRule& rule : rules) {
        if (auto valid = rule.matcher.validate(); !valid) return std::move(valid).error();
    }
    logger->info("Initialized router with " + std::to_string(rules.size()) + " rules");
    return std::make_shared<Router>(std::move(rules), std::move(logger));
}

Router::Router(std::vector<RoutingRule> rules, std::shared_ptr<Logger> logger)
    : rules_(std::move(rules)), logger_(std::move(logger)) {}

RuleAction Router::decide(const PacketInfo& packet) const {
    for (const RoutingRule& rule : rules_) {
        if (!rule.enabled || !rule.matcher.matches(packet)) continue;
        logger_->debug("Rule matched: " + rule.description + " -> " + rule_action_name(rule.action));
        return rule.action;
    }
    logger_->trace("No rule matched, using default action");
    return default_action_;
}

VpnResult<bool> Router::route(std::span<const uint8_t> packet) {
    auto info = parse_packet(packet);
    if (!info) return std::move(info).error();
    std::string key = flow_key(*info);

    std::optional<RuleAction> action;
    {
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) action = it->second;
    }
    if (!action) {
        action = decide(*info);
        std::unique_lock lock(cache_mutex_);
        cache_[std::move(key)] = *action;
        if (cache_.size() > kMaxCachedFlows) cache_.clear();
    }
    return *action != RuleAction::Block;
}

size_t Router::cached_flows() const {
    std::shared_lock lock(cache_mutex_);
    return cache_.size();
}

}  // namespace zelk::engine
