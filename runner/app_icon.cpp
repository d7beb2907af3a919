#include "runner/app_icon.h"

// Outside any namespace: the resource initialiser is a global function.
static void initRunnerResources() { Q_INIT_RESOURCE(runner_resources); }

namespace zelk::runner {

QIcon appIcon() {
    static const QIcon icon = [] {
        initRunnerResources();
        QIcon i;
        for (int size : {16, 24, 32, 48, 64, 128, 256}) {
            i.addFile(QStringLiteral(":/zelk_vpn/icon_%1.png").arg(size), QSize(size, size));
        }
        return i;
    }();
    return icon;
}

}  // namespace zelk::runner
