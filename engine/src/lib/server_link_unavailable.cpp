// The server link of a build without the crypto layer (the MinGW halves build on Linux, which
// has no libcrypto): creating it fails, so a start ends at its third step.

#include "engine/src/lib/server_link.h"

namespace zelk::engine {

VpnResult<std::shared_ptr<ServerLink>> make_server_link(boost::asio::any_io_executor, const VlessConfig&,
                                                        const std::optional<RealityConfig>&, std::shared_ptr<Logger>) {
    return VpnError(ErrorKind::PlatformNotSupported, "this build has no crypto layer for the VLESS client");
}

}  // namespace zelk::engine
