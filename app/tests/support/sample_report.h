#pragma once
// The usage report of a connected session that the signature vectors of the tests were made from.

#include "app/models/usage_report.h"

namespace zelk::app::test {

inline UsageReport connectedReport() {
    UsageReport r;
    r.rxBytes = 1048576;
    r.txBytes = 524288;
    r.connected = true;
    r.serverName = QStringLiteral("Germany / Frankfurt");
    r.serverAddress = QStringLiteral("127.0.0.1:443");
    r.protocol = QStringLiteral("VLESS");
    r.speedMbps = 12.5;
    r.latencyMs = 20.0;
    r.jitterMs = 1.5;
    r.lossPct = 0.0;
    r.sessionStartedAt = QStringLiteral("2023-11-14T23:13:20.000");
    return r;
}

}  // namespace zelk::app::test
