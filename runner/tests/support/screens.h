#pragma once

#include <QString>
#include <QWidget>

namespace zelk::runner::test {

// Saves what the widget shows as build/artifacts/screens/<name>.png; gives the file's path.
QString shot(QWidget& widget, const QString& name);

}  // namespace zelk::runner::test
