// Product builds: the REALITY certificate check is never replaced.

#include "engine/src/reality/certificate.h"

namespace zelk::engine::reality {

std::unique_ptr<ServerCertificateCheck> certificate_check_override() { return nullptr; }

}  // namespace zelk::engine::reality
