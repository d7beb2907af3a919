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
    for (const auto& ip : bypassIPs_) {
        if (auto st = addHostRoute(r, ip, bypassGateway_); !st) return st;
    }
    return {};
}

void BypassRoutes::removeBypassRoutes(proc::CommandRunner& r) {
    if (bypassGateway_.empty() || bypassIPs_.empty()) return;
    for (const auto& ip : bypassIPs_) {
        [[maybe_unused]] auto ignored = deleteHostRoute(r, ip, bypassGateway_);
    }
    bypassGateway_.clear();
    bypassIPs_.clear();
}

}  // namespace zelk::platform
