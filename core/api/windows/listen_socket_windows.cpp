#include <winsock2.h>
#include <windows.h>

#include "core/api/listen_socket.h"

namespace zelk::api {
namespace {

// Sockets are kernel handles; CreateProcessW with bInheritHandles would pass them on.
void notInheritable(SOCKET s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

void prepareListenSocket(boost::asio::ip::tcp::acceptor& acceptor) {
    // On Windows SO_REUSEADDR would let a second process take over a bound port; the core asks
    // for the opposite, SO_EXCLUSIVEADDRUSE, so a second core fails to bind and exits.
    const SOCKET s = acceptor.native_handle();
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    notInheritable(s);
}

void prepareAcceptedSocket(boost::asio::ip::tcp::socket& socket) { notInheritable(socket.native_handle()); }

// A socket is tied to the completion port of the context that first used it, and
// WSADuplicateSocket makes a copy for another process, not another port: the bound socket's
// own context accepts for all threads.
bool shareListenSocket(boost::asio::ip::tcp::acceptor&, boost::asio::ip::tcp::acceptor&) { return false; }

}  // namespace zelk::api
