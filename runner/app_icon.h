#pragma once

#include <QIcon>

namespace zelk::runner {

// The program's icon: window, taskbar and notification area.
QIcon appIcon();

}  // namespace zelk::runner
