#pragma once
// The TUN adapter of a connection, known by its identity (interface GUID and device instance id)
// and never by its name: any program can give an adapter any name, so the name of the TUN
// adapter must be free before the bridge starts, and the adapter the core records, configures and
// later removes is only the one its bridge brought.

#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"
#include "core/platform/windows/change_journal.h"
#include "core/platform/windows/netcmd.h"

namespace zelk::platform {

// The two half-range routes that send all IPv4 traffic into the tunnel.
inline constexpr std::string_view kHalfMask = "128.0.0.0";
inline constexpr std::string_view kLowHalf = "0.0.0.0";
inline constexpr std::string_view kHighHalf = "128.0.0.0";

// The adapters whose name begins with name, listed before the bridge starts (what the bridge's
// adapter is told from). Fails, naming the adapter, when one holds the name itself (ignoring case,
// as Windows compares names): another product's tunnel, a physical adapter, or one an older
// version left is not the core's to remove or to configure. A failed listing fails too: without
// it nobody can tell whose adapter the name is.
Result<std::vector<netAdapterInfo>> tunAdaptersBefore(proc::CommandRunner& r, std::string_view name);

// Takes down the adapter tun records, found by its identity alone: when it is still there (it
// outlived its bridge) its half-range routes are deleted and its device removed. The record is
// emptied once the adapter is gone, or when it holds no identity (recorded before the bridge's
// adapter was found, or by a version that did not record one: that name may be anyone's). An
// adapter that cannot be removed or looked for stays recorded, its address given back to DHCP.
// Returns Left in that case. Logged.
AdapterRemoval takeDownTunAdapter(proc::CommandRunner& r, TunRecord& tun);

}  // namespace zelk::platform
