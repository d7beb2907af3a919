#pragma once
// A TCP connection to a service on the local computer, as bare non-blocking socket calls, one
// implementation per host (windows/ and posix/). Qt's sockets always watch for arriving bytes,
// which wakes their thread for every answer; a socket of its own lets a caller leave an answer
// waiting in the socket until it comes for it. Readiness is watched, when wanted, with a
// QSocketNotifier on the descriptor.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QtGlobal>

namespace zelk::app::loopback {

using Descriptor = qintptr;
constexpr Descriptor kNoSocket = -1;

struct Started {
    Descriptor socket = kNoSocket;  // kNoSocket when the connection could not be started
    bool connected = false;         // connected at once; otherwise wait until it is writable
    QString error;
};

// socket() + a non-blocking connect() to address:port.
Started startConnect(const QHostAddress& address, quint16 port);

// getsockopt(SO_ERROR) once the socket turned writable: empty when the connection is up.
QString connectError(Descriptor socket);

struct Sent {
    qint64 bytes = 0;  // 0 when nothing fits now
    bool failed = false;
    QString error;
};

// send() of as much of `data` as goes without blocking.
Sent sendSome(Descriptor socket, const QByteArray& data);

struct Received {
    qint64 bytes = 0;     // appended to the caller's buffer
    bool closed = false;  // the peer ended its side
    bool failed = false;
    QString error;
};

// recv() until the socket holds nothing more or `limit` bytes were taken, appending to `into`.
Received receive(Descriptor socket, QByteArray& into, qint64 limit);

// closesocket() / close().
void closeSocket(Descriptor socket);

}  // namespace zelk::app::loopback
