#include "engine/src/router/router.h"

#include <algorithm>
#include <mutex>

namespace zelk::engine {

namespace {

void put_address(const IpAddr& address, std::array<uint8_t, 16>& out) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.begin());
    } else {
        out = address.to_v6().to_bytes();
    }
}

}  // namespace

FlowKey flow_key(const PacketInfo& packet) {
    FlowKey key;
    key.protocol = static_cast<uint8_t>(packet.protocol);
    key.family = packet.source.is_v4() ? 4 : 6;
    key.source_port = packet.source_port.value_or(0);
    key.destination_port = packet.destination_port.value_or(0);
    put_address(packet.source, key.source);
    put_address(packet.destination, key.destination);
    return key;
}

size_t FlowKeyHash::operator()(const FlowKey& key) const {
    // FNV-1a over the fields.
    uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 0x100000001b3ull; };
    mix(key.protocol);
    mix(key.family);
    mix(static_cast<uint8_t>(key.source_port));
    mix(static_cast<uint8_t>(key.source_port >> 8));
    mix(static_cast<uint8_t>(key.destination_port));
    mix(static_cast<uint8_t>(key.destination_port >> 8));
    for (uint8_t b : key.source) mix(b);
    for (uint8_t b : key.destination) mix(b);
    return static_cast<size_t>(h);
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
    const FlowKey key = flow_key(*info);

    std::optional<RuleAction> action;
    {
        std::shared_lock lock(cache_mutex_);
        if (auto it = cache_.find(key); it != cache_.end()) action = it->second;
    }
    if (!action) {
        action = decide(*info);
        std::unique_lock lock(cache_mutex_);
        cache_[key] = *action;
        if (cache_.size() > kMaxCachedFlows) cache_.clear();
    }
    return *action != RuleAction::Block;
}

size_t Router::cached_flows() const {
    std::shared_lock lock(cache_mutex_);
    return cache_.size();
}

}  // namespace zelk::engine
