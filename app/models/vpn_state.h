#pragma once
// The VPN service's own view of the tunnel.

namespace zelk::app {

enum class VpnState { disconnected, connecting, connected, disconnecting };

}  // namespace zelk::app
