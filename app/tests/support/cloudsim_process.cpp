/*
 * Starts the cloudsim program on a port the system picks and reads its output until the listening
 * line gives that port; the port stays 0 when the program does not start, exits, or prints no such
 * line within 30 seconds, which listening() reports.
 */
#include "app/tests/support/cloudsim_process.h"

#include <QDeadlineTimer>
#include <QRegularExpression>

namespace zelk::app::test {

void trustDevelopmentCa() { qputenv("SSL_CERT_FILE", ZELK_DEV_CA_FILE); }

CloudsimProcess::CloudsimProcess(QStringList options) {
    QStringList args = {QStringLiteral("--port"), QStringLiteral("0")};
    args += options;
    _process.start(QStringLiteral(ZELK_CLOUDSIM_PROGRAM), args);
    // A program that fails to start leaves _port at 0.
    if (!_process.waitForStarted(30'000)) return;
    // Generous: a loaded machine may take a while to start a program.
    const QDeadlineTimer deadline(30'000);
    static const QRegularExpression line(QStringLiteral("^cloudsim: listening on https://localhost:(\\d+)$"));
    while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
        // Waits at most the time left, never under one millisecond; a wait that ends empty loops
        // back to check the deadline and the process again.
        if (!_process.canReadLine() && !_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            continue;
        }
        while (_process.canReadLine()) {
            const auto match = line.match(QString::fromUtf8(_process.readLine()).trimmed());
            if (match.hasMatch()) {
                _port = quint16(match.captured(1).toUInt());
                return;
            }
        }
    }
}

CloudsimProcess::~CloudsimProcess() { stop(); }

QUrl CloudsimProcess::baseUrl() const { return QUrl(QStringLiteral("https://localhost:%1").arg(_port)); }

QString CloudsimProcess::errors() { return QString::fromUtf8(_process.readAllStandardError()); }

void CloudsimProcess::stop() {
    if (_process.state() == QProcess::NotRunning) return;
    _process.terminate();
    // Asks politely first, then kills after ten seconds.
    if (!_process.waitForFinished(10'000)) {
        _process.kill();
        _process.waitForFinished(10'000);
    }
}

}  // namespace zelk::app::test
