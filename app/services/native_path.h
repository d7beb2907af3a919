#pragma once
// Paths the app writes into, spelt the platform's way.

#include <QString>

namespace zelk::app {

// The folder (its separators made native) and the name with the platform's separator between
// them, none added when the folder ends with one.
QString joinNative(const QString& folder, const QString& name);

}  // namespace zelk::app
