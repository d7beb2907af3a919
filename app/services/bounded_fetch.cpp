#include "app/services/bounded_fetch.h"

#include <memory>
#include <optional>

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include "app/services/outside_trust.h"

namespace zelk::app {
namespace {

// Qt reports an HTTP error status (404, 500, ...) as a reply error too; those come with the
// status and are answers, while these mean the exchange itself failed.
bool isTransportError(QNetworkReply::NetworkError error) {
    const int code = int(error);
    return (code > 0 && code < 200) || (code >= 300 && code < 400);
}

}  // namespace

QCoro::Task<FetchAnswer> fetchBounded(QNetworkAccessManager& client, QUrl url, FetchLimits limits) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // HTTP/1.1 only: the connect limit ends when the request goes out, a step Qt reports for
    // HTTP/1 connections; the files asked for are small.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    if (const QList<QSslCertificate> extra = platform::extraCaCertificates(); !extra.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(extra);
        request.setSslConfiguration(tls);
    }
    std::unique_ptr<QNetworkReply> reply(client.get(request));
    QNetworkReply* raw = reply.get();

    QByteArray body;
    std::optional<std::string> failure;
    auto fail = [&failure, raw](std::string why) {
        if (!failure) failure = std::move(why);
        raw->abort();
    };
    // The reply outlives the locals its handlers use; the handlers go with this object first.
    QObject scope;

    QTimer connectLimit;
    connectLimit.setSingleShot(true);
    QObject::connect(&connectLimit, &QTimer::timeout, &scope,
                     [&fail, &limits] { fail("no connection within " + std::to_string(limits.connect.count()) + " ms"); });
    QObject::connect(raw, &QNetworkReply::encrypted, &connectLimit, &QTimer::stop);
    QObject::connect(raw, &QNetworkReply::requestSent, &connectLimit, &QTimer::stop);
    QTimer requestLimit;
    requestLimit.setSingleShot(true);
    QObject::connect(&requestLimit, &QTimer::timeout, &scope,
                     [&fail, &limits] { fail("no answer within " + std::to_string(limits.request.count()) + " ms"); });
    // The body is taken as it arrives, so an endless answer is cut at the cap rather than kept.
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &scope, [raw, &fail, &limits] {
        const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limits.maxBody) fail("answer larger than the limit");
    });
    QObject::connect(raw, &QNetworkReply::readyRead, &scope, [raw, &body, &fail, &limits] {
        body += raw->readAll();
        if (body.size() > limits.maxBody) fail("answer larger than the limit");
    });
    connectLimit.start(limits.connect);
    requestLimit.start(limits.request);

    auto waiter = qCoro(raw);
    co_await waiter.waitForFinished();
    connectLimit.stop();
    requestLimit.stop();

    if (failure) throw FetchError(url.path().toStdString() + ": " + *failure);
    if (isTransportError(reply->error())) {
        throw FetchError(url.path().toStdString() + ": " + reply->errorString().toStdString());
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() <= 0) throw FetchError(url.path().toStdString() + ": no HTTP status");
    body += reply->readAll();
    if (body.size() > limits.maxBody) throw FetchError(url.path().toStdString() + ": answer larger than the limit");
    co_return FetchAnswer{status.toInt(), body};
}

}  // namespace zelk::app
