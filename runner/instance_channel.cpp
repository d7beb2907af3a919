#include "runner/instance_channel.h"

#include <QLocalSocket>

namespace zelk::runner {
namespace {

const QByteArray kShowRequest = QByteArrayLiteral("show\n");
// A request is one short line; anything longer is not ours.
constexpr qint64 kMaxRequest = 64;

}  // namespace

bool InstanceServer::listen(const QString& name) {
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(name)) {
        QLocalServer::removeServer(name);
        if (!_server.listen(name)) return false;
    }
    connect(&_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = _server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->bytesAvailable() > kMaxRequest) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine()) return;
                const QByteArray line = socket->readLine();
                if (line == kShowRequest) emit showRequested();
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

void InstanceServer::close() { _server.close(); }

bool askRunningInstanceToShow(const QString& name, std::chrono::milliseconds limit) {
    QLocalSocket socket;
    socket.connectToServer(name);
    const int ms = static_cast<int>(limit.count());
    if (!socket.waitForConnected(ms)) return false;
    socket.write(kShowRequest);
    if (!socket.waitForBytesWritten(ms)) return false;
    // The instance hangs up once it has read the request.
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(ms);
    return true;
}

}  // namespace zelk::runner
