#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "app/services/loopback_socket.h"

namespace zelk::app::loopback {
namespace {

QString systemError(int code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message = n > 0 ? QString::fromWCharArray(text, int(n)).trimmed()
                            : QStringLiteral("Windows socket error %1").arg(code);
    if (text != nullptr) LocalFree(text);
    return message;
}

// WSAStartup, once for the process (Qt's own sockets count their own start-ups).
bool winsockStarted() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

SOCKET handle(Descriptor socket) { return SOCKET(socket); }

}  // namespace

Started startConnect(const QHostAddress& address, quint16 port) {
    Started started;
    if (!winsockStarted()) {
        started.error = QStringLiteral("Windows sockets are not available");
        return started;
    }
    sockaddr_storage peer{};
    int peerSize = 0;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        peerSize = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        peerSize = sizeof(sockaddr_in);
    }
    // WSASocketW with WSA_FLAG_NO_HANDLE_INHERIT: no child process inherits the connection.
    const SOCKET s = WSASocketW(peer.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        started.error = systemError(WSAGetLastError());
        return started;
    }
    u_long nonBlocking = 1;
    const BOOL one = TRUE;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    if (connect(s, reinterpret_cast<const sockaddr*>(&peer), peerSize) == 0) {
        started.connected = true;
    } else if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
        started.error = systemError(error);
        closesocket(s);
        return started;
    }
    started.socket = Descriptor(s);
    return started;
}

QString connectError(Descriptor socket) {
    int error = 0;
    int size = sizeof error;
    if (getsockopt(handle(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
        error = WSAGetLastError();
    }
    return error == 0 ? QString() : systemError(error);
}

Sent sendSome(Descriptor socket, const QByteArray& data) {
    Sent sent;
    const int n = send(handle(socket), data.constData(), int(data.size()), 0);
    if (n != SOCKET_ERROR) {
        sent.bytes = n;
    } else if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
        sent.failed = true;
        sent.error = systemError(error);
    }
    return sent;
}

Received receive(Descriptor socket, QByteArray& into, qint64 limit) {
    Received received;
    char chunk[16 * 1024];
    while (received.bytes < limit) {
        const int n = recv(handle(socket), chunk, int(std::min<qint64>(limit - received.bytes, sizeof chunk)), 0);
        if (n > 0) {
            into.append(chunk, qsizetype(n));
            received.bytes += n;
            continue;
        }
        if (n == 0) {
            received.closed = true;
        } else if (const int error = WSAGetLastError(); error != WSAEWOULDBLOCK) {
            received.failed = true;
            received.error = systemError(error);
        }
        return received;
    }
    return received;
}

void closeSocket(Descriptor socket) {
    if (socket != kNoSocket) closesocket(handle(socket));
}

}  // namespace zelk::app::loopback
