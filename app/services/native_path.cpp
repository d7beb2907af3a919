#include "app/services/native_path.h"

#include <QDir>

namespace zelk::app {

QString joinNative(const QString& folder, const QString& name) {
    const QString native = QDir::toNativeSeparators(folder);
    if (native.endsWith(QDir::separator())) return native + name;
    return native + QDir::separator() + name;
}

}  // namespace zelk::app
