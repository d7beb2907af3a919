#pragma once
// One request to the core's local HTTP API on a client of its own, and what a failure of it is.

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

#include "common/json/json.h"

namespace zelk::app {

// How a request to the core failed when no HTTP status came back.
enum class CoreFailure {
    socket,    // nobody listening, connection reset or closed before an answer
    protocol,  // an answer that is not HTTP, a redirect loop
    timeout,   // the request's time limit passed
    other,     // everything else, including an answer body that is not UTF-8 JSON
};

// Maps Qt's network errors onto the failure kinds above (only for replies without a status).
CoreFailure classifyNetworkError(QNetworkReply::NetworkError error);
// "socket", "protocol", "timeout" or "other".
const char* failureName(CoreFailure failure);

class CoreApiError : public std::runtime_error {
public:
    CoreApiError(CoreFailure failure, const std::string& message, bool strangerHolds = false)
        : std::runtime_error(message), _failure(failure), _strangerHolds(strangerHolds) {}
    CoreFailure failure() const { return _failure; }
    // A socket failure because a program that is not this user's core holds the core's address
    // (nothing was sent to it).
    bool strangerHolds() const { return _strangerHolds; }

private:
    CoreFailure _failure;
    bool _strangerHolds;
};

struct CoreAnswer {
    int status = 0;
    QByteArray body;
    std::optional<QByteArray> retryAfter;  // the Retry-After header, when the answer has one

    bool isSuccess() const { return status >= 200 && status <= 299; }
    // The body as UTF-8 JSON; throws CoreApiError(other) when it is not.
    json::Json json() const;
};

// The core's "server busy" answer (503 with Retry-After) is given before any handler runs, so
// the same request may be sent again after the wait it asks for. The wait: its delta-seconds
// (RFC 9110 §10.2.3) up to kBusyWaitCap, kBusyWaitDefault for a value that is not a number of
// seconds (an HTTP date, nothing, garbage). Nothing for every other answer, a 503 without
// Retry-After included: that one may come from a handler that ran.
inline constexpr std::chrono::milliseconds kBusyWaitCap{5'000};
inline constexpr std::chrono::milliseconds kBusyWaitDefault{1'000};
std::optional<std::chrono::milliseconds> busyWait(const CoreAnswer& answer);

class CoreListenerCheck;

// Sends one request and gives whatever status came back. Every call has a connection of its own
// that is closed after the answer, goes around any proxy configured in the environment and gives
// up after `limit`. Before it connects, the listener on the url's address must be the core that
// `core` names (the url's host an IP address); anything else fails as if nobody listened, and
// nothing is sent. Throws CoreApiError when no status arrives.
QCoro::Task<CoreAnswer> sendToCore(QUrl url, QByteArray method, std::optional<json::Json> body,
                                   std::chrono::milliseconds limit, const CoreListenerCheck& core);

}  // namespace zelk::app
