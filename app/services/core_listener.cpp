#include "app/services/core_listener.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>

#include "app/services/core_http.h"
#include "common/fs/files.h"
#include "common/serve/port_owner.h"

namespace zelk::app {

CoreListenerCheck CoreListenerCheck::inFolder(const QString& folder) {
    const QString dir = folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
    return CoreListenerCheck(QDir(dir).filePath(QStringLiteral("zelkvpn-core.exe")));
}

std::optional<std::string> CoreListenerCheck::stranger(const QHostAddress& address, quint16 port) const {
    const std::filesystem::path program = fs::pathFromText(QDir::toNativeSeparators(_program).toStdString());
    const serve::PortListener listener = serve::findListener(address.toString().toStdString(), port, program);
    if (serve::runs(listener, program) && serve::sameUser(listener)) return std::nullopt;
    if (!listener.found) return kNobodyListens;
    if (listener.ownersHidden) {
        // Only wine, where the Windows build is tested: nothing can be checked there.
        if (_logged != "hidden") {
            _logged = "hidden";
            qWarning().noquote() << QStringLiteral("ZelkVPN: the system names no owner of %1:%2; taken for the core")
                                        .arg(address.toString())
                                        .arg(port);
        }
        return std::nullopt;
    }
    const std::string found = "held by " + serve::describe(listener) + " as " + serve::describeUser(listener);
    if (found != _logged) {
        _logged = found;
        qWarning().noquote() << QStringLiteral(
                                    "ZelkVPN: %1:%2 is %3, not by the core %4 of this user: nothing is sent there")
                                    .arg(address.toString())
                                    .arg(port)
                                    .arg(QString::fromStdString(found), _program);
    }
    return found;
}

void CoreListenerCheck::verify(const QHostAddress& address, quint16 port, const std::string& what) const {
    if (const std::optional<std::string> found = stranger(address, port)) {
        const std::string where = address.toString().toStdString() + ":" + std::to_string(port);
        throw CoreApiError(CoreFailure::socket, what + ": no core on " + where + " (" + *found + ")",
                           *found != kNobodyListens);
    }
}

}  // namespace zelk::app
