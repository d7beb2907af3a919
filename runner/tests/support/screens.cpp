/*
 * Grabs a widget's current image and saves it as a PNG in artifacts/screens beside the folder
 * named by ZELK_BIN_DIR, creating that folder first.
 */
#include "runner/tests/support/screens.h"

#include <QDir>
#include <QPixmap>

namespace zelk::runner::test {

QString shot(QWidget& widget, const QString& name) {
    const QDir bin(qEnvironmentVariable("ZELK_BIN_DIR"));
    const QString dir = bin.absoluteFilePath(QStringLiteral("../artifacts/screens"));
    QDir().mkpath(dir);
    const QString file = QDir(dir).filePath(name + QStringLiteral(".png"));
    widget.grab().save(file);
    return file;
}

}  // namespace zelk::runner::test
