// This machine's outside services are cloudsim on loopback with a development CA made in the
// build tree; SSL_CERT_FILE names that CA, as it does for the updater's libcurl.

#include <QSsl>
#include <QString>

#include "app/services/trust_store.h"

namespace zelk::app::platform {

std::optional<QList<QSslCertificate>> trustOverride() {
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (file.isEmpty()) return std::nullopt;
    return QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
}

}  // namespace zelk::app::platform
