#include "app/screens/home/public_address.h"

#include <memory>
#include <stdexcept>

#include <QCoro/QCoroNetworkReply>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrlQuery>

namespace zelk::app {

QCoro::Task<QString> fetchPublicAddress(QUrl service, std::chrono::milliseconds limit) {
    QNetworkAccessManager client;
    QUrl url = service;
    url.setQuery(QUrlQuery{{QStringLiteral("format"), QStringLiteral("json")}});
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(client.get(request));
    QNetworkReply* raw = reply.get();
    bool cut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, raw, [raw, &cut] {
        cut = true;
        raw->abort();
    });
    QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw, &cut](qint64 received, qint64) {
        if (received > kPublicAddressAnswerCap) {
            cut = true;
            raw->abort();
        }
    });
    deadline.start(limit);
    auto waiter = qCoro(raw);
    co_await waiter.waitForFinished();
    deadline.stop();
    const bool answered = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() > 0;
    if (cut || !answered) throw std::runtime_error("public address: " + raw->errorString().toStdString());

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(raw->readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error("public address: the answer is not a JSON object");
    const QJsonValue ip = doc.object().value(QStringLiteral("ip"));
    // Only an address is shown: a text from outside that is anything else stays off the screen.
    QHostAddress address;
    if (!ip.isString() || !address.setAddress(ip.toString().trimmed())) co_return QString();
    co_return address.toString();
}

}  // namespace zelk::app
