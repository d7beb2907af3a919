#pragma once
// One request to an outside HTTPS service (the maker's web API, the update server, the address
// lookups) on the thread's client for outside services, bounded on every side: a limit to get connected, a limit for
// the whole exchange, a cap on the answer's body. A redirect is an answer like any other and is
// never followed, so a request reaches only the host it was made for.

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace zelk::app {

struct OutsideLimits {
    // Until the request is on its way: name lookup, TCP and TLS.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds total{std::chrono::seconds(30)};
    qint64 maxBodyBytes = qint64(1) << 20;
};

enum class OutsideFailure {
    none,
    connectTimeout,  // not connected within the connect limit
    timeout,         // no complete answer within the total limit
    tooLarge,        // the answer's body is over the cap
    network,         // refused, reset, name or TLS failure, a broken answer
};

struct OutsideRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;  // sent in this order
    std::optional<QByteArray> body;
};

struct OutsideAnswer {
    int status = 0;  // 0 when no complete HTTP answer came back
    QByteArray body;
    OutsideFailure failure = OutsideFailure::none;
    // Why there is no answer; names no header or body, so it may go to the debug output.
    QString error;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// Never throws for a failed exchange: the answer then has status 0 and a failure.
QCoro::Task<OutsideAnswer> sendOutside(OutsideRequest request, OutsideLimits limits = {});

}  // namespace zelk::app
