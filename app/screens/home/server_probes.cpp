#include "app/screens/home/server_probes.h"

#include <memory>

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QStringDecoder>
#include <QTcpSocket>

#include "app/services/outside_http.h"
#include "app/services/wait_at_most.h"

namespace zelk::app {

QCoro::Task<bool> tcpConnects(QString host, int port, std::chrono::milliseconds limit) {
    if (host.isEmpty() || port < 1 || port > 65535) co_return false;
    QTcpSocket socket;
    // A ping measures the server itself, never a proxy in front of it.
    socket.setProxy(QNetworkProxy::NoProxy);
    CompletionRelay settled;
    QObject::connect(&socket, &QTcpSocket::connected, &settled, &CompletionRelay::completed);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &settled, &CompletionRelay::completed);
    auto settledSignal = qCoro(&settled, &CompletionRelay::completed, limit);
    socket.connectToHost(host, quint16(port));
    if (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState)
        co_await settledSignal;
    const bool connected = socket.state() == QAbstractSocket::ConnectedState;
    socket.abort();
    co_return connected;
}

std::optional<QString> addressLiteral(const QString& host) {
    QHostAddress address;
    if (!address.setAddress(host.trimmed())) return std::nullopt;
    // A scope names an interface of the local computer; it means nothing to the lookup service.
    address.setScopeId(QString());
    return address.toString();
}

QCoro::Task<std::optional<QString>> resolveFirstAddress(QString host, std::chrono::milliseconds limit) {
    auto relay = std::make_shared<CompletionRelay>();
    auto result = std::make_shared<std::optional<QString>>();
    auto done = std::make_shared<bool>(false);
    CompletionRelay* context = relay.get();
    const int lookup = QHostInfo::lookupHost(host, context, [result, done, context](const QHostInfo& info) {
        if (info.error() == QHostInfo::NoError && !info.addresses().isEmpty()) {
            QHostAddress first = info.addresses().first();
            first.setScopeId(QString());
            *result = first.toString();
        }
        *done = true;
        emit context->completed();
    });
    if (!*done) {
        auto waiter = qCoro(context, &CompletionRelay::completed, limit);
        co_await waiter;
    }
    if (!*done) QHostInfo::abortHostLookup(lookup);
    co_return *result;
}

QCoro::Task<std::optional<QString>> lookupCountryCode(QUrl service, QString address, std::chrono::milliseconds limit) {
    // Only an address goes into the path: a host name from a share link could carry "/", "?"
    // or "#" and change what is asked, and would tell the service which server the user uses.
    const std::optional<QString> literal = addressLiteral(address);
    if (!literal || literal->isEmpty()) co_return std::nullopt;
    if (!service.isValid() || service.scheme() != QLatin1String("https") || service.host().isEmpty()) co_return std::nullopt;
    QUrl url = service;
    const QByteArray segment = QUrl::toPercentEncoding(*literal, ":");
    url.setPath(QStringLiteral("/") + QString::fromLatin1(segment) + QStringLiteral("/country/"), QUrl::TolerantMode);
    url.setQuery(QString());
    url.setFragment(QString());

    OutsideRequest request;
    request.url = url;
    OutsideLimits limits;
    limits.connect = limit;
    limits.total = limit;
    const OutsideAnswer answer = co_await sendOutside(request, limits);
    if (!answer.isSuccess()) co_return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = QString(utf8(answer.body)).trimmed().toUpper();
    if (utf8.hasError() || text.size() != 2) co_return std::nullopt;
    co_return text;
}

}  // namespace zelk::app
