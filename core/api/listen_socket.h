#pragma once
// Socket options that differ between hosts, for the listening socket and accepted ones.

#include <boost/asio/ip/tcp.hpp>

namespace zelk::api {

// Before bind: a second listener on the same address must fail, and no child program may
// inherit the socket (it would keep the port after the core is gone).
void prepareListenSocket(boost::asio::ip::tcp::acceptor& acceptor);
void prepareAcceptedSocket(boost::asio::ip::tcp::socket& socket);

// Opens `other` (of another I/O context) on the listening socket of `listener`: both accept from
// the one queue, each on its own context. False where a socket serves only the context it was
// opened on (Windows: a socket joins one I/O completion port for good).
bool shareListenSocket(boost::asio::ip::tcp::acceptor& listener, boost::asio::ip::tcp::acceptor& other);

}  // namespace zelk::api
