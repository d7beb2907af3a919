#include "app/services/stores.h"

#include <QDir>

namespace zelk::app {

QString appDataFolder() {
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty()) base = QDir::tempPath();
    return QDir::cleanPath(base + QStringLiteral("/ZelkVPN"));
}

}  // namespace zelk::app
