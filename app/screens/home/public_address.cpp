#include "app/screens/home/public_address.h"

#include <stdexcept>

#include <QHostAddress>
#include <QUrlQuery>

#include "common/json/json.h"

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

    // Read by the rule of every outside text: linear time, a nesting limit.
    const auto doc = json::parse(std::string_view(answer.body.constData(), size_t(answer.body.size())));
    if (!doc || !doc->is_object()) throw std::runtime_error("public address: the answer is not a JSON object");
    const auto ip = doc->find("ip");
    // Only an address is shown: a text from outside that is anything else stays off the screen.
    QHostAddress address;
    if (ip == doc->end() || !ip->is_string()) co_return QString();
    if (!address.setAddress(QString::fromStdString(ip->get<std::string>()).trimmed())) co_return QString();
    co_return address.toString();
}

}  // namespace zelk::app
