#pragma once
// A GET to an outside service (the update server) with the bounds every such request has:
// a limit to connect, a limit for the whole request, a cap on the answer's size, and redirects
// never followed (a 3xx is the answer, so a request never lands on another host).

#include <chrono>
#include <stdexcept>
#include <string>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QUrl>

namespace zelk::app {

struct FetchLimits {
    // Until the request has gone out on an open (TLS) connection.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // From the start to the last byte of the answer.
    std::chrono::milliseconds request{std::chrono::seconds(30)};
    qint64 maxBody = 1024 * 1024;
};

struct FetchAnswer {
    int status = 0;
    QByteArray body;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// No status arrived (connection, TLS, a limit passed, a body over the cap or cut short).
class FetchError : public std::runtime_error {
public:
    explicit FetchError(const std::string& message) : std::runtime_error(message) {}
};

// Sends one GET on `client` and gives the status and the whole body. Throws FetchError.
QCoro::Task<FetchAnswer> fetchBounded(QNetworkAccessManager& client, QUrl url, FetchLimits limits);

}  // namespace zelk::app
