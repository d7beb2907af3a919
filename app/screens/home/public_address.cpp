#include "app/screens/home/public_address.h"

#include <stdexcept>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

namespace zelk::app {

QUrl publicAddressUrl(const QUrl& service) {
    QUrl url = service;
    url.setPath(QStringLiteral("/"));
    url.setQuery(QUrlQuery{{QStringLiteral("format"), QStringLiteral("json")}});
    return url;
}

QCoro::Task<QString> fetchPublicAddress(QUrl service, OutsideLimits limits) {
    OutsideRequest request;
    request.url = publicAddressUrl(service);
    const OutsideAnswer answer = co_await sendOutside(std::move(request), limits);
    if (answer.failure != OutsideFailure::none) throw std::runtime_error(answer.error.toStdString());

    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        throw std::runtime_error("public address: the answer is not a JSON object");
    const QJsonValue ip = doc.object().value(QStringLiteral("ip"));
    // Only an address is shown: a text from outside that is anything else stays off the screen.
    QHostAddress address;
    if (!ip.isString() || !address.setAddress(ip.toString().trimmed())) co_return QString();
    co_return address.toString();
}

}  // namespace zelk::app
