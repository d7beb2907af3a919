#pragma once
// The network calls behind the server list: a bare TCP connect that measures a server, the
// system's name resolver, and the outside country lookup. Each is bounded and gives a value,
// never an exception, for what the network does.

#include <chrono>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace zelk::app {

// Opens a TCP connection to host:port (a name is resolved first) and closes it at once without
// sending anything. True when it was established within `limit`; false on a refusal, an unknown
// host, a port outside 1..65535 or silence.
QCoro::Task<bool> tcpConnects(QString host, int port, std::chrono::milliseconds limit);

// The text form of the first address the system resolver gives for `host` (without an IPv6
// scope); nothing when it gives none, fails or takes longer than `limit`.
QCoro::Task<std::optional<QString>> resolveFirstAddress(QString host, std::chrono::milliseconds limit);

// The address literal of `host` in its normal text form (without an IPv6 scope), or nothing when
// it is a name.
std::optional<QString> addressLiteral(const QString& host);

// Asks the country lookup of `service` ("https://<host>[:<port>]") for an IP address literal:
// GET "/<address>/country/", the address percent-encoded, bounded by `limit` from start to end.
// A 2xx answer whose UTF-8 text, trimmed and upper-cased, has exactly two characters gives
// them; anything else (and any address that is not an IP literal) gives nothing.
QCoro::Task<std::optional<QString>> lookupCountryCode(QUrl service, QString address, std::chrono::milliseconds limit);

}  // namespace zelk::app
