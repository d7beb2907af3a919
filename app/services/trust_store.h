#pragma once
// Which certificate authorities the app trusts for outside HTTPS services, one implementation
// per host (windows/ and posix/).

#include <optional>

#include <QList>
#include <QSslCertificate>

namespace zelk::app::platform {

// Authorities that replace the system's trust store, or nothing to use the system's. Here: the
// PEM file SSL_CERT_FILE names (the Linux build's development CA), as the updater does; a named
// file that cannot be read gives an empty list, so nothing is trusted. Windows: always nothing.
std::optional<QList<QSslCertificate>> trustOverride();

}  // namespace zelk::app::platform
