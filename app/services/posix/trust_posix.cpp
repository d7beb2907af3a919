// On Linux the outside services are cloudsim on loopback with a development CA made in the
// build tree; SSL_CERT_FILE names that CA, as it does for the updater's libcurl.

#include <mutex>

#include <QDateTime>
#include <QFileInfo>
#include <QSsl>
#include <QString>

#include "app/services/trust_store.h"

namespace zelk::app::platform {

std::optional<QList<QSslCertificate>> trustOverride() {
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    if (file.isEmpty()) return std::nullopt;
    // Read again only when the file changed: parsing certificates costs a request more than the
    // request itself, and outside requests run every few seconds while the app idles.
    struct Read {
        QString file;
        QDateTime modified;
        qint64 size = -1;
        QList<QSslCertificate> authorities;
    };
    static std::mutex mu;
    // Never destroyed: certificates freed after the TLS library's own clean-up at exit crash.
    static Read& last = *new Read;
    const QFileInfo info(file);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.exists() ? info.size() : -1;
    std::lock_guard lock(mu);
    if (last.file != file || last.modified != modified || last.size != size || size < 0) {
        last = {file, modified, size,
                QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)};
    }
    return last.authorities;
}

}  // namespace zelk::app::platform
