#include "core/platform/windows/tun_adapter.h"

#include "common/base/strings.h"
#include "common/log/log.h"

namespace zelk::platform {

Result<std::vector<netAdapterInfo>> tunAdaptersBefore(proc::CommandRunner& r, std::string_view name) {
    auto listed = listNetAdapters(r, name);
    if (!listed) return Error::wrap("list adapters", listed.error());
    for (const auto& a : *listed) {
        if (!equalFoldAscii(a.Name, name)) continue;
        log::line("tun: the adapter " + quote(a.Name) + " (" + a.InterfaceGuid + " " + a.PnPDeviceID +
                  ") holds the TUN adapter's name; it is left alone");
        return Error("the TUN adapter name " + quote(name) + " is in use by the adapter " + quote(a.Name) +
                     ", which this core did not make; it is left alone (choose another TunName, or remove that "
                     "adapter if it is a leftover)");
    }
    return listed;
}

AdapterRemoval takeDownTunAdapter(proc::CommandRunner& r, TunRecord& tun) {
    if (tun.empty()) return AdapterRemoval::Absent;
    if (tun.adapter.empty()) {
        if (tun.configured) {
            log::line("tun: the TUN adapter " + quote(tun.name) +
                      " was recorded without its identity; no adapter is removed for it");
        }
        tun = TunRecord{};
        return AdapterRemoval::Absent;
    }
    auto found = findNetAdapter(r, tun.adapter);
    if (!found) {
        log::line("tun: the adapter " + quote(tun.name) + " (" + tun.adapter.interfaceGuid +
                  ") cannot be looked for; it stays recorded: " + found.error().message());
        return AdapterRemoval::Left;
    }
    if (!*found) {
        // Gone with its bridge, and its routes with it.
        tun = TunRecord{};
        return AdapterRemoval::Absent;
    }
    // Named as it is called now, which need not be the name it was given.
    const std::string who = quote((*found)->Name) + " (" + tun.adapter.interfaceGuid + ")";
    const uint32_t index = (*found)->InterfaceIndex;
    if (!tun.routeGateway.empty() && index != 0) {
        (void)deleteRoute(r, kLowHalf, kHalfMask, tun.routeGateway, index);
        (void)deleteRoute(r, kHighHalf, kHalfMask, tun.routeGateway, index);
    }
    tun.routeGateway.clear();
    auto removed = removeTunAdapter(r, tun.adapter);
    if (removed && *removed != AdapterRemoval::Left) {
        log::line("tun: removed the adapter " + who + ", which its bridge left");
        tun = TunRecord{};
        return AdapterRemoval::Removed;
    }
    if (tun.configured && setInterfaceDHCP(r, (*found)->Name)) tun.configured = false;
    log::line("tun: the adapter " + who + ", which its bridge left, cannot be removed; it stays recorded");
    return AdapterRemoval::Left;
}

}  // namespace zelk::platform
