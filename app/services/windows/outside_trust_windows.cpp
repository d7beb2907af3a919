// The product trusts the system's certificate store alone.

#include "app/services/outside_trust.h"

namespace zelk::app::platform {

QList<QSslCertificate> extraCaCertificates() { return {}; }

}  // namespace zelk::app::platform
