#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "app/services/loopback_socket.h"

namespace zelk::app::loopback {
namespace {

QString systemError(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

}  // namespace

Started startConnect(const QHostAddress& address, quint16 port) {
    sockaddr_storage peer{};
    socklen_t peerSize = 0;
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
    Started started;
    const int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        started.error = systemError(errno);
        return started;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), peerSize) == 0) {
        started.connected = true;
    } else if (errno != EINPROGRESS) {
        started.error = systemError(errno);
        ::close(fd);
        return started;
    }
    started.socket = fd;
    return started;
}

QString connectError(Descriptor socket) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(int(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    return error == 0 ? QString() : systemError(error);
}

Sent sendSome(Descriptor socket, const QByteArray& data) {
    Sent sent;
    const ssize_t n = ::send(int(socket), data.constData(), size_t(data.size()), MSG_NOSIGNAL);
    if (n >= 0) {
        sent.bytes = n;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sent.failed = true;
        sent.error = systemError(errno);
    }
    return sent;
}

Received receive(Descriptor socket, QByteArray& into, qint64 limit) {
    Received received;
    char chunk[16 * 1024];
    while (received.bytes < limit) {
        const ssize_t n = ::recv(int(socket), chunk, size_t(std::min<qint64>(limit - received.bytes, sizeof chunk)), 0);
        if (n > 0) {
            into.append(chunk, qsizetype(n));
            received.bytes += n;
            continue;
        }
        if (n == 0) {
            received.closed = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            received.failed = true;
            received.error = systemError(errno);
        }
        return received;
    }
    return received;
}

void closeSocket(Descriptor socket) {
    if (socket != kNoSocket) ::close(int(socket));
}

}  // namespace zelk::app::loopback
