#include <fcntl.h>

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

}  // namespace zelk::api
