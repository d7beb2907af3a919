#pragma once
// How a second start reaches the running instance: the running one listens on a local socket
// (a named pipe on Windows) only its user can open, and a second start sends it one request,
// "show", instead of reaching into another process's window.

#include <chrono>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace zelk::runner {

class InstanceServer : public QObject {
    Q_OBJECT
public:
    // Listens on name, replacing a socket a crashed instance left behind (the caller holds the
    // single-instance lock, so no live instance owns it). False when it cannot listen.
    bool listen(const QString& name);
    void close();

signals:
    void showRequested();

private:
    QLocalServer _server;
};

// Sends "show" to the instance listening on name; true when it was delivered. Gives up after
// limit, as when the running instance is still starting and not listening yet.
bool askRunningInstanceToShow(const QString& name, std::chrono::milliseconds limit);

}  // namespace zelk::runner
