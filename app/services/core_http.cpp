#include "app/services/core_http.h"

#include <algorithm>
#include <memory>

#include <QCoro/QCoroNetworkReply>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include "app/services/core_listener.h"
#include "app/services/thread_clients.h"
#include "common/api/routes.h"
#include "common/base/strings.h"

namespace zelk::app {

CoreFailure classifyNetworkError(QNetworkReply::NetworkError error) {
    using E = QNetworkReply::NetworkError;
    switch (error) {
    // The core is not there or went away mid-request: worth starting it. Qt also ends here
    // after an answer whose status line it cannot read: it sends the request again a few
    // times over a new connection and then reports the connection closed.
    case E::ConnectionRefusedError:
    case E::RemoteHostClosedError:
    case E::HostNotFoundError:
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::UnknownNetworkError: return CoreFailure::socket;
    // Qt's own protocol failures. (An answer whose status line Qt cannot read does not end
    // here; see above.)
    case E::ProtocolFailure:
    case E::ProtocolUnknownError:
    case E::ProtocolInvalidOperationError:
    case E::TooManyRedirectsError:
    case E::InsecureRedirectError: return CoreFailure::protocol;
    case E::TimeoutError: return CoreFailure::timeout;
    default: return CoreFailure::other;
    }
}

const char* failureName(CoreFailure failure) {
    switch (failure) {
    case CoreFailure::socket: return "socket";
    case CoreFailure::protocol: return "protocol";
    case CoreFailure::timeout: return "timeout";
    case CoreFailure::other: return "other";
    }
    return "other";
}

json::Json CoreAnswer::json() const {
    const std::string_view text(body.constData(), size_t(body.size()));
    if (!isValidUtf8(text)) throw CoreApiError(CoreFailure::other, "core answer is not valid UTF-8");
    auto parsed = json::parse(text);
    if (!parsed) throw CoreApiError(CoreFailure::other, "core answer is not JSON: " + parsed.error().message());
    return std::move(parsed).value();
}

std::optional<std::chrono::milliseconds> busyWait(const CoreAnswer& answer) {
    if (answer.status != 503 || !answer.retryAfter) return std::nullopt;
    const QByteArray value = answer.retryAfter->trimmed();
    const bool seconds = !value.isEmpty() &&
                         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!seconds) return kBusyWaitDefault;
    // Read digit by digit and held at the cap, so any length of number stays within it.
    const auto cap = std::chrono::duration_cast<std::chrono::seconds>(kBusyWaitCap);
    std::chrono::seconds wait{0};
    for (const char c : value) wait = std::min(wait * 10 + std::chrono::seconds(c - '0'), cap);
    return wait;
}

QCoro::Task<CoreAnswer> sendToCore(QUrl url, QByteArray method, std::optional<json::Json> body,
                                   std::chrono::milliseconds limit, const CoreListenerCheck& core) {
    const std::string what = method.toStdString() + " " + url.path().toStdString();
    // Checked before the connection is made (it is Qt's), so at once before it: the listener
    // changes only when the core has ended and another program has taken its address between the
    // two.
    const QHostAddress address(url.host());
    if (address.isNull()) throw CoreApiError(CoreFailure::socket, what + ": the core's address is not an IP address");
    core.verify(address, quint16(url.port(80)), what);

    // Requests share nothing but the client's thread: each goes over a connection of its own that
    // is closed after the answer.
    QNetworkAccessManager& client = clientOfThisThread(ClientFor::core);

    QNetworkRequest request(url);
    // The core never redirects; a redirect is taken as the answer it is and never followed, so
    // a request meant for the core goes nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Connection", "close");
    // The core drops the request unrun once the app has given up on it (the limit passed, its
    // connection aborted), so it never acts after the user has moved on.
    request.setRawHeader(api::routes::kGiveUpAfterHeader, QByteArray::number(qint64(limit.count())));
    QByteArray payload;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json; charset=utf-8"));
        payload = QByteArray::fromStdString(json::dumpCompact(*body));
    }

    std::unique_ptr<QNetworkReply> reply(body ? client.sendCustomRequest(request, method, payload)
                                              : client.sendCustomRequest(request, method));
    bool timedOut = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QNetworkReply* raw = reply.get();
    QObject::connect(&deadline, &QTimer::timeout, raw, [&timedOut, raw] {
        timedOut = true;
        raw->abort();
    });
    deadline.start(limit);

    auto waiter = qCoro(raw);
    co_await waiter.waitForFinished();
    deadline.stop();

    // A status is the core's answer whatever Qt thinks of it (Qt flags 404 as an error too).
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!timedOut && status.isValid() && status.toInt() > 0) {
        CoreAnswer answer{status.toInt(), reply->readAll()};
        if (reply->hasRawHeader("Retry-After")) answer.retryAfter = reply->rawHeader("Retry-After");
        co_return answer;
    }
    if (timedOut) {
        throw CoreApiError(CoreFailure::timeout, what + ": no answer within " + std::to_string(limit.count()) + " ms");
    }
    throw CoreApiError(classifyNetworkError(reply->error()), what + ": " + reply->errorString().toStdString());
}

}  // namespace zelk::app
