#include <fcntl.h>
#include <unistd.h>

#include "core/api/listen_socket.h"

namespace zelk::api {
namespace {

void closeOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

void prepareListenSocket(boost::asio::ip::tcp::acceptor& acceptor) {
    // SO_REUSEADDR on Linux only lets a restarted core bind past connections in TIME_WAIT; a
    // second live listener on the address still fails.
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    closeOnExec(acceptor.native_handle());
}

// A socket fresh from accept has no descriptor flags to keep: one call, once per connection.
void prepareAcceptedSocket(boost::asio::ip::tcp::socket& socket) { ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC); }

// A second descriptor of the one bound socket (fcntl F_DUPFD_CLOEXEC), not a second socket bound
// with SO_REUSEPORT: that would let any process of the same user join the port too, and a second
// core must still fail to bind. Each context's epoll set watches the queue; the thread that
// takes a connection serves it, and another that woke for it finds nothing and waits again.
bool shareListenSocket(boost::asio::ip::tcp::acceptor& listener, boost::asio::ip::tcp::acceptor& other) {
    const int fd = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    boost::system::error_code ec;
    other.assign(listener.local_endpoint(ec).protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace zelk::api
