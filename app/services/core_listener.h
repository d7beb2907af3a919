#pragma once
// The app talks only to its own core: before the first request of each connection to the core's
// address, the listener there must be a process running zelkvpn-core.exe from the program folder,
// run by the same user as the app (on Linux the socket's owner and the process in /proc; on
// Windows the owning process of the TCP listener, its image path, and its token's user SID and
// elevation, which must be the app's). Anything else is taken as no core at all: nothing is sent
// to it (the user's share links and settings go to the core only), and what was found is logged.
// The program folder's core started by another user, with that user's data, is such a stranger.

#include <optional>
#include <string>

#include <QHostAddress>
#include <QString>

namespace zelk::app {

class CoreListenerCheck {
public:
    // The core of this program: zelkvpn-core.exe in `folder` (empty: the running program's).
    static CoreListenerCheck inFolder(const QString& folder = {});
    // Any program file (a test program that plays the core).
    explicit CoreListenerCheck(QString program) : _program(std::move(program)) {}

    const QString& program() const { return _program; }

    static constexpr const char* kNobodyListens = "nobody listens";

    // Nothing when a connection to address:port reaches a listener that runs the program as this
    // user; otherwise what is there instead: kNobodyListens, or "held by pid 1234 (<program>) as
    // user 65534", which is logged once for each listener found.
    std::optional<std::string> stranger(const QHostAddress& address, quint16 port) const;

    // The same as a failure of the request `what`: CoreApiError(socket), as when nobody listens,
    // marked as a stranger's when somebody else listens.
    void verify(const QHostAddress& address, quint16 port, const std::string& what) const;

private:
    QString _program;
    mutable std::string _logged;  // the last stranger logged
};

}  // namespace zelk::app
