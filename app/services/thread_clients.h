#pragma once
// The Qt HTTP clients kept for the calling thread: one for the core, one for outside services.
//
// Each QNetworkAccessManager does its HTTP on a thread of its own and keeps its TLS context and
// idle connections; one per request started and ended a thread (and, for HTTPS, made a TLS
// context and did a full handshake) with every request. A client made on the application's
// thread ends when the application's event loop does; one made on another thread lives as long
// as the process.

#include <QNetworkAccessManager>

namespace zelk::app {

enum class ClientFor {
    core,     // no proxy, ever: the core is on the local computer
    outside,  // the maker's services, the update server, the lookups
};

QNetworkAccessManager& clientOfThisThread(ClientFor what);

}  // namespace zelk::app
