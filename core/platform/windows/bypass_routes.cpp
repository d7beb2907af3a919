#include "core/platform/windows/bypass_routes.h"

#include "core/platform/windows/netcmd.h"

namespace zelk::platform {

BypassRoutes::BypassRoutes(Resolver resolve) : resolve_(std::move(resolve)) {}

BypassRoutes::BypassRoutes() : resolve_(resolveHostIPv4) {}

Status BypassRoutes::applyBypassRoutes(proc::CommandRunner& r, const config::PrepareOptions& opts) {
    std::vector<std::string> ips = opts.BypassIPs;
    for (const auto& host : opts.BypassHosts) {
        for (auto& ip : resolve_(host)) ips.push_back(std::move(ip));
    }
    if (ips.empty()) return {};
    auto gateway = defaultGatewayIPv4(r);
    if (!gateway) return gateway.error();
    bypassGateway_ = *gateway;
    bypassIPs_ = uniqueStrings(ips);
    if (persist_) {
        if (auto st = persist_(); !st) {
            bypassGateway_.clear();
            bypassIPs_.clear();
            return st;
        }
    }
    for (const auto& ip : bypassIPs_) {
        if (auto st = addHostRoute(r, ip, bypassGateway_); !st) return st;
    }
    return {};
}

void BypassRoutes::adopt(const BypassRecord& r) {
    bypassGateway_ = r.gateway;
    bypassIPs_ = r.ips;
    leftover_ = r.leftover;
}

void BypassRoutes::removeBypassRoutes(proc::CommandRunner& r) {
    std::vector<std::pair<std::string, std::string>> routes = std::move(leftover_);
    leftover_.clear();
    if (!bypassGateway_.empty()) {
        for (auto& ip : bypassIPs_) routes.emplace_back(std::move(ip), bypassGateway_);
    }
    bypassGateway_.clear();
    bypassIPs_.clear();
    for (auto& route : routes) {
        auto st = deleteHostRoute(r, route.first, route.second);
        if (!st) leftover_.push_back(std::move(route));
    }
}

}  // namespace zelk::platform
