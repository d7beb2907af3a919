// The usage report's JSON members and the text its signature covers, with signature vectors
// computed outside this code.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/models/usage_report.h"
#include "app/services/usage_signature.h"
#include "app/tests/support/sample_report.h"

namespace zelk::app {
namespace {

const QString kInstallId = QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
const QString kSecret = QStringLiteral("device-secret-for-tests");
const QString kNonce = QStringLiteral("AAECAwQFBgcICQoL");  // bytes 0..11

using test::connectedReport;

// Both vectors come from OpenSSL 3.0.19, outside this code:
//   printf '%s' '<signed text>' | openssl dgst -sha256 -hmac 'device-secret-for-tests'
TEST(UsageSignature, MatchesTheOpensslVectors) {
    const QString text = usageSignedText(kInstallId, 1700000000, kNonce, connectedReport());
    EXPECT_EQ(text, QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|1700000000|AAECAwQFBgcICQoL|1048576|524288|"
                                   "Germany / Frankfurt|127.0.0.1:443|VLESS|1"));
    EXPECT_EQ(hmacSha256Hex(kSecret, text),
              QStringLiteral("9bd6e753d5449357b3799053a85f35b7c6b721e7fe7826c5094ae97ad4db5b64"));

    // Disconnected, nothing moved, no server: three empty fields and "|0" at the end.
    const QString idle = usageSignedText(kInstallId, 1700000000, kNonce, UsageReport{});
    EXPECT_EQ(idle, QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0|1700000000|AAECAwQFBgcICQoL|0|0||||0"));
    EXPECT_EQ(hmacSha256Hex(kSecret, idle),
              QStringLiteral("b4df2293c67fe6b42f82b43fb824dafd2779d19fb2944cc52cb9b461325ca14c"));
}

TEST(UsageSignature, NonceAndInstallIdLayout) {
    QByteArray twelve;
    for (char b = 0; b < 12; ++b) twelve.append(b);
    EXPECT_EQ(nonceText(twelve), kNonce);
    EXPECT_EQ(nonceText(QByteArray(12, '\xff')), QStringLiteral("________________"));

    QByteArray sixteen;
    for (unsigned char b :
         {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78, 0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0}) {
        sixteen.append(char(b));
    }
    // The bytes as they are: no version or variant bits forced.
    EXPECT_EQ(installIdText(sixteen), kInstallId);
}

TEST(UsageReportJson, MembersInOrderAndOnlyWhenGiven) {
    EXPECT_EQ(connectedReport().toJson().dump(),
              R"({"rx_bytes":1048576,"tx_bytes":524288,"connected":true,"server_name":"Germany / Frankfurt",)"
              R"("server_address":"127.0.0.1:443","protocol":"VLESS","speed_mbps":12.5,"latency_ms":20.0,)"
              R"("jitter_ms":1.5,"loss_pct":0.0,"session_started_at":"2023-11-14T23:13:20.000"})");

    UsageReport empties;
    empties.serverName = QString();
    empties.serverAddress = QString();
    empties.protocol = QString();
    empties.sessionStartedAt = QString();
    EXPECT_EQ(empties.toJson().dump(), R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"speed_mbps":0.0})");
}

TEST(UsageReportJson, FiguresThatAreNotFiniteAreSentAsZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    UsageReport r;
    r.speedMbps = inf;
    r.latencyMs = nan;
    r.jitterMs = -inf;
    r.lossPct = nan;
    EXPECT_EQ(
        r.toJson().dump(),
        R"({"rx_bytes":0,"tx_bytes":0,"connected":false,"speed_mbps":0.0,"latency_ms":0.0,"jitter_ms":0.0,"loss_pct":0.0})");
}

}  // namespace
}  // namespace zelk::app
