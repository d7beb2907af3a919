// The product trusts the Windows certificate store and nothing else: an environment variable
// must not be able to add an authority for the maker's services.

#include "app/services/trust_store.h"

namespace zelk::app::platform {

std::optional<QList<QSslCertificate>> trustOverride() { return std::nullopt; }

}  // namespace zelk::app::platform
