#pragma once
// The IPv6 binding (ms_tcpip6) of the adapters: listed, switched off while connected and
// switched on again afterwards, adapter by adapter.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/result.h"
#include "common/proc/command_runner.h"

namespace zelk::platform {

// Get-NetAdapterBinding -ComponentID ms_tcpip6 | Where-Object {$_.Enabled -eq $true} |
//   Select-Object -ExpandProperty Name
// The names in the order Windows lists them. A failure reads "list ipv6 adapters: <cause> (<output>)".
Result<std::vector<std::string>> ipv6EnabledAdapters(proc::CommandRunner& r);
// Enable-NetAdapterBinding (or Disable-) -Name '<name>' -ComponentID ms_tcpip6 -Confirm:$false
// A failure reads "Disable-NetAdapterBinding ipv6 for <name>: <cause> (<output>)".
Status toggleIPv6(proc::CommandRunner& r, std::string_view name, bool enable);

// Switches the binding of each adapter off (or on) in order, going on after a failure; done is
// called for each one switched, the moment it is. Returns the first failure.
Status disableIPv6(proc::CommandRunner& r, const std::vector<std::string>& names,
                   const std::function<void(const std::string&)>& done);
Status enableIPv6(proc::CommandRunner& r, const std::vector<std::string>& names,
                  const std::function<void(const std::string&)>& done);

}  // namespace zelk::platform
