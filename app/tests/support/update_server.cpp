#include "app/tests/support/update_server.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace zelk::app::test {

UpdateServer::UpdateServer() {
    QDir(_dir.path()).mkpath(QStringLiteral("state"));
    QDir(_dir.path()).mkpath(QStringLiteral("www"));
    // Debian's interpreter, not whatever wrapper PATH offers.
    _process.setProgram(QStringLiteral("/usr/bin/python3"));
    _process.setArguments({QStringLiteral(ZELK_UPDATE_TEST_SERVER), QDir(_dir.path()).filePath(QStringLiteral("state")),
                           QDir(_dir.path()).filePath(QStringLiteral("www"))});
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start();
    // The server makes its certificates first, then prints "port N".
    QByteArray line;
    while (!line.endsWith('\n')) {
        if (!_process.waitForReadyRead(60000)) throw std::runtime_error("the update server did not start");
        line += _process.readLine();
    }
    if (!line.startsWith("port ")) throw std::runtime_error("the update server said: " + line.toStdString());
    _port = line.mid(5).trimmed().toInt();
    _hadCertFile = qEnvironmentVariableIsSet("SSL_CERT_FILE");
    _oldCertFile = qgetenv("SSL_CERT_FILE");
    qputenv("SSL_CERT_FILE", QFile::encodeName(caFile()));
}

UpdateServer::~UpdateServer() {
    if (_hadCertFile) {
        qputenv("SSL_CERT_FILE", _oldCertFile);
    } else {
        qunsetenv("SSL_CERT_FILE");
    }
    _process.kill();
    _process.waitForFinished(10000);
}

QString UpdateServer::url(const QString& path) const { return QStringLiteral("https://localhost:%1").arg(_port) + path; }

QString UpdateServer::caFile() const { return QDir(_dir.path()).filePath(QStringLiteral("state/ca.pem")); }

void UpdateServer::publish(const QString& path, const QByteArray& bytes) const {
    const QString file = QDir(_dir.path()).filePath(QStringLiteral("www") + path);
    QDir().mkpath(QFileInfo(file).path());
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        throw std::runtime_error("cannot publish " + path.toStdString());
    }
}

void UpdateServer::remove(const QString& path) const {
    QFile::remove(QDir(_dir.path()).filePath(QStringLiteral("www") + path));
}

std::vector<std::string> UpdateServer::requests() const {
    std::vector<std::string> out;
    QFile log(QDir(_dir.path()).filePath(QStringLiteral("state/requests.log")));
    if (!log.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : log.readAll().split('\n')) {
        if (!line.isEmpty()) out.push_back(line.toStdString());
    }
    return out;
}

}  // namespace zelk::app::test
