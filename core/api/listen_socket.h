#pragma once
// Socket options that differ between hosts, for the listening socket and accepted ones.

#include <boost/asio/ip/tcp.hpp>

namespace zelk::api {

// Before bind: a second listener on the same address must fail, and no child program may
// inherit the socket (it would keep the port after the core is gone).
void prepareListenSocket(boost::asio::ip::tcp::acceptor& acceptor);
void prepareAcceptedSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace zelk::api
