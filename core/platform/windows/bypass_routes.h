#pragma once
// Host routes that keep the server's own addresses outside the tunnel, through the default
// gateway that was in place before the tunnel's routes. The record of what was added
// (bypassGateway, bypassIPs) lives here, so the removal undoes exactly that.

#include <functional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"
#include "core/config/prepare_options.h"

namespace zelk::platform {

// The host routes that may be in place: those of the last apply through its gateway, and
// those of earlier calls whose deletion failed (address and gateway).
struct BypassRecord {
    std::string gateway;
    std::vector<std::string> ips;
    std::vector<std::pair<std::string, std::string>> leftover;

    bool empty() const { return (gateway.empty() || ips.empty()) && leftover.empty(); }
    bool operator==(const BypassRecord&) const = default;
};

class BypassRoutes {
public:
    using Resolver = std::function<std::vector<std::string>(std::string_view host)>;
    // Writes the record where it outlives the process; called with the record as it is about to
    // be, before a route is added. A failure stops the apply.
    using Persist = std::function<Status()>;

    explicit BypassRoutes(Resolver resolve);
    BypassRoutes();

    void setPersist(Persist persist) { persist_ = std::move(persist); }
    BypassRecord record() const { return {bypassGateway_, bypassIPs_, leftover_}; }
    // Takes over the routes an earlier run recorded (in place of any record held), so the next
    // removal deletes them.
    void adopt(const BypassRecord& r);

    // The addresses of BypassIPs and of each BypassHosts entry get a host route through the
    // current default gateway. With no address at all nothing runs and the record stays. The
    // routes are recorded (and persisted) before the first is added; the first failing route
    // ends the call, the addresses after it stay recorded.
    Status applyBypassRoutes(proc::CommandRunner& r, const config::PrepareOptions& opts);
    // Deletes the recorded routes. A route that is already gone counts as deleted; one the route
    // table still shows after its deletion stays recorded, and every later call tries it again, so a
    // passing failure never leaves a host route behind for good.
    void removeBypassRoutes(proc::CommandRunner& r);

    const std::string& bypassGateway() const { return bypassGateway_; }
    const std::vector<std::string>& bypassIPs() const { return bypassIPs_; }
    // Routes of earlier calls whose deletion failed: address and gateway.
    const std::vector<std::pair<std::string, std::string>>& leftover() const { return leftover_; }

private:
    Resolver resolve_;
    Persist persist_;
    std::string bypassGateway_;
    std::vector<std::string> bypassIPs_;
    std::vector<std::pair<std::string, std::string>> leftover_;
};

}  // namespace zelk::platform
