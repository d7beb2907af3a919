#pragma once
// The public address the machine is seen under while connected, from an outside service that
// answers GET "/?format=json" by {"ip": "<address>"}.

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include "app/services/outside_http.h"

namespace zelk::app {

// The lookup's request: "/?format=json" on the service's "https://<host>[:<port>]".
QUrl publicAddressUrl(const QUrl& service);

// The "ip" member when it is an IP address; "" when the answer is a JSON object without one (or
// with something else there). Throws when there is no usable answer within the limits (any
// status is read; redirects are never followed).
QCoro::Task<QString> fetchPublicAddress(QUrl service, OutsideLimits limits);

}  // namespace zelk::app
