// zelk_vpn.exe's log route: Qt's messages and the shared code's lines reach Qt's own output as
// lines of the one format.

#include "runner/log_route.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "common/log/log.h"

namespace zelk::runner {
namespace {

QStringList g_output;

// Stands in for Qt's default handler: what the route hands to the platform's output.
void platformOutput(QtMsgType, const QMessageLogContext&, const QString& text) { g_output << text; }

TEST(RunnerLogRoute, QtMessagesAndSharedLinesShareOneFormat) {
    const QtMessageHandler before = qInstallMessageHandler(platformOutput);
    routeLogLines();
    qInfo().noquote() << QStringLiteral("zelk_vpn: window shown: ZelkVPN 800x600");
    qWarning("AutostartManager: no Run key");
    log::line("launch: a program did not end within 5s");
    qInstallMessageHandler(before);
    log::route({});

    const QRegularExpression format(QStringLiteral("^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d (.*)$"));
    const QStringList messages = {QStringLiteral("zelk_vpn: window shown: ZelkVPN 800x600"),
                                  QStringLiteral("AutostartManager: no Run key"),
                                  QStringLiteral("launch: a program did not end within 5s")};
    ASSERT_EQ(g_output.size(), messages.size()) << g_output.join('|').toStdString();
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const auto match = format.match(g_output[i]);
        ASSERT_TRUE(match.hasMatch()) << g_output[i].toStdString();
        EXPECT_EQ(match.captured(1), messages[i]);
    }
}

}  // namespace
}  // namespace zelk::runner
