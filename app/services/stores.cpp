#include "app/services/stores.h"

#include <QDir>
#include <QFile>

#include "common/json/json.h"

namespace zelk::app {

QString appDataFolder() {
    QString base = qEnvironmentVariable("APPDATA");
    if (base.isEmpty()) base = QDir::tempPath();
    return QDir::cleanPath(base + QStringLiteral("/ZelkVPN"));
}

QString coreDataFolder() {
    const QString folder = appDataFolder();
    QFile file(folder + QStringLiteral("/app.json"));
    if (!file.open(QIODevice::ReadOnly)) return folder;
    const QByteArray bytes = file.read(1024 * 1024);
    const auto doc = json::parse(std::string_view(bytes.constData(), size_t(bytes.size())));
    const json::Json* dataDir = doc ? json::findMember(*doc, "DataDir") : nullptr;
    if (dataDir == nullptr || !dataDir->is_string() || dataDir->get<std::string>().empty()) return folder;
    return QString::fromStdString(dataDir->get<std::string>());
}

}  // namespace zelk::app
