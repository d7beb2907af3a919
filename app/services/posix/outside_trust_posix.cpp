// OpenSSL reads SSL_CERT_FILE by itself; Qt does not, so the file's certificates are added to
// each outside request here.

#include "app/services/outside_trust.h"

namespace zelk::app::platform {

QList<QSslCertificate> extraCaCertificates() {
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (file.isEmpty()) return {};
    return QSslCertificate::fromPath(file, QSsl::Pem);
}

}  // namespace zelk::app::platform
