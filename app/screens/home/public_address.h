#pragma once
// The public address the machine is seen under while connected, from an outside service that
// answers a GET with the query "format=json" by {"ip": "<address>"}.

#include <chrono>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace zelk::app {

// Answers above this are cut off and count as no answer.
inline constexpr qint64 kPublicAddressAnswerCap = 1 << 20;

// The "ip" member when it is an IP address; "" when the answer is a JSON object without one (or
// with something else there). Throws when there is no usable answer within `limit` (any status
// is read; redirects are never followed).
QCoro::Task<QString> fetchPublicAddress(QUrl service, std::chrono::milliseconds limit);

}  // namespace zelk::app
