#pragma once
// The app talks only to its own core: before the first request of each connection to the core's
// address, the listener there must be a process running zelkvpn-core.exe from the program folder
// (on Linux the socket's owner in /proc; on Windows the owning process of the TCP listener and its
// image path). Anything else is taken as no core at all: nothing is sent to it (the user's share
// links and settings go to the core only), and what was found is logged.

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

    // Nothing when a connection to address:port reaches a listener that runs the program;
    // otherwise what is there instead: kNobodyListens, or "held by pid 1234 (<program>)", which
    // is logged once for each listener found.
    std::optional<std::string> stranger(const QHostAddress& address, quint16 port) const;

    // The same as a failure of the request `what`: CoreApiError(socket), as when nobody listens.
    void verify(const QHostAddress& address, quint16 port, const std::string& what) const;

private:
    QString _program;
    mutable std::string _logged;  // the last stranger logged
};

}  // namespace zelk::app
