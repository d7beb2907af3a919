#pragma once
// The certificate authorities the app trusts for outside services beyond the system's own,
// one implementation per host: none on Windows; here the file named by SSL_CERT_FILE, which is
// how this machine's loopback stand-ins for the outside services (and the updater, through
// OpenSSL) are trusted.

#include <QList>
#include <QSslCertificate>

namespace zelk::app::platform {

QList<QSslCertificate> extraCaCertificates();

}  // namespace zelk::app::platform
