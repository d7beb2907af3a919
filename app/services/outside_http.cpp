#include "app/services/outside_http.h"

#include <memory>

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include "app/services/thread_clients.h"
#include "app/services/trust_store.h"

namespace zelk::app {
namespace {

QSslConfiguration outsideTls() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Setting the list also stops Qt from loading the system's roots on demand.
    if (auto authorities = platform::trustOverride()) tls.setCaCertificates(*authorities);
    return tls;
}

// Qt reports a 4xx or 5xx as an error too; only these classes mean the exchange itself broke
// (connection, TLS, proxy, or an answer Qt could not read whole).
bool brokeTheExchange(QNetworkReply::NetworkError e) {
    const int code = int(e);
    return (code >= 1 && code < 200) || (code >= 300 && code < 400);
}

}  // namespace

QCoro::Task<OutsideAnswer> sendOutside(OutsideRequest request, OutsideLimits limits) {
    // The thread's client: a host asked before is reached over the connection kept from then,
    // without a new TLS handshake. Requests share nothing else: no cookie is stored or sent, no
    // credentials are kept, and there is no cache.
    QNetworkAccessManager& client = clientOfThisThread(ClientFor::outside);
    QNetworkRequest req(request.url);
    req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    req.setSslConfiguration(outsideTls());
    // Uncompressed, so the cap counts the bytes that arrive and Qt inflates nothing.
    req.setRawHeader("Accept-Encoding", "identity");
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);

    std::unique_ptr<QNetworkReply> reply(request.body ? client.sendCustomRequest(req, request.method, *request.body)
                                                      : client.sendCustomRequest(req, request.method));
    QNetworkReply* raw = reply.get();
    OutsideFailure failure = OutsideFailure::none;
    const auto abortWith = [&failure, raw](OutsideFailure why) {
        if (failure == OutsideFailure::none) failure = why;
        raw->abort();
    };

    QTimer connectLimit;
    QTimer totalLimit;
    connectLimit.setSingleShot(true);
    totalLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, raw, [&abortWith] { abortWith(OutsideFailure::connectTimeout); });
    QObject::connect(&totalLimit, &QTimer::timeout, raw, [&abortWith] { abortWith(OutsideFailure::timeout); });
    // Connected once the TLS handshake is done (https) or the request went out (http).
    QObject::connect(raw, &QNetworkReply::encrypted, &connectLimit, &QTimer::stop);
    QObject::connect(raw, &QNetworkReply::requestSent, &connectLimit, &QTimer::stop);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &connectLimit, &QTimer::stop);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [&abortWith, raw, &limits] {
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limits.maxBodyBytes) abortWith(OutsideFailure::tooLarge);
    });
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [&abortWith, &limits](qint64 received, qint64) {
        if (received > limits.maxBodyBytes) abortWith(OutsideFailure::tooLarge);
    });
    connectLimit.start(limits.connect);
    totalLimit.start(limits.total);

    if (!raw->isFinished()) {
        auto waiter = qCoro(raw);
        co_await waiter.waitForFinished();
    }
    connectLimit.stop();
    totalLimit.stop();

    OutsideAnswer answer;
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (failure == OutsideFailure::none && !brokeTheExchange(raw->error()) && status.isValid() && status.toInt() > 0) {
        answer.status = status.toInt();
        answer.body = raw->readAll();
        if (answer.body.size() <= limits.maxBodyBytes) co_return answer;
        answer = OutsideAnswer{};
        failure = OutsideFailure::tooLarge;
    }
    answer.failure = failure == OutsideFailure::none ? OutsideFailure::network : failure;
    const QString what = QString::fromLatin1(request.method) + QLatin1Char(' ') +
                         request.url.toDisplayString(QUrl::RemoveQuery | QUrl::RemoveUserInfo) + QStringLiteral(": ");
    switch (answer.failure) {
    case OutsideFailure::connectTimeout:
        answer.error = what + QStringLiteral("not connected within %1 ms").arg(limits.connect.count());
        break;
    case OutsideFailure::timeout:
        answer.error = what + QStringLiteral("no answer within %1 ms").arg(limits.total.count());
        break;
    case OutsideFailure::tooLarge:
        answer.error = what + QStringLiteral("answer larger than %1 bytes").arg(limits.maxBodyBytes);
        break;
    default: answer.error = what + raw->errorString(); break;
    }
    co_return answer;
}

}  // namespace zelk::app
