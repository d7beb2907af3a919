#pragma once
// Reads from the core's local API over one kept-alive connection, on the thread that owns it.
//
// The statistics are asked every second while connected. Through Qt's HTTP client each request
// opens a connection and wakes two threads several times (the client's own thread and the
// caller's); here a sample costs the caller's thread its timer and one read of the answer, and
// the core one read of the request. GET only: a request that finds the kept connection closed
// by the core (its idle limit, a restart) before any byte of an answer is sent once more over a
// new connection, which is harmless for a read.

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include "app/services/core_http.h"

class QTcpSocket;
class QTimer;

namespace zelk::app {

class CoreReadLink : public QObject {
    Q_OBJECT

public:
    // base: "http://<address>:<port>" of the core.
    explicit CoreReadLink(QUrl base, QObject* parent = nullptr);
    ~CoreReadLink() override;

    // Whether a request is under way (one at a time; a caller that finds it busy asks otherwise).
    bool busy() const { return _pending.has_value(); }

    // GET pathAndQuery: whatever status came back, as sendToCore gives it. Throws CoreApiError
    // when no status arrives within `limit`: socket (nobody listening, the connection closed
    // before a whole answer), protocol (an answer this client does not read: not HTTP/1.x, no
    // length, over 1 MiB) or timeout.
    QCoro::Task<CoreAnswer> get(QString pathAndQuery, std::chrono::milliseconds limit);

    // Connections opened so far (for tests: a kept connection is not counted again).
    int connectionsOpened() const { return _opened; }

signals:
    void settled();

private:
    struct Pending {
        QByteArray request;
        bool reused = false;  // sent over a connection kept from an earlier request
        bool sent = false;
        bool answerStarted = false;
    };

    void _drop();
    void _open();
    void _send();
    void _onReadable();
    void _onClosed();
    void _finish(std::optional<CoreAnswer> answer, CoreFailure failure = CoreFailure::other, QString why = {});

    QUrl _base;
    QTcpSocket* _socket;
    QTimer* _deadline;
    std::optional<Pending> _pending;
    QByteArray _in;
    bool _dropping = false;
    int _opened = 0;

    // What the last request came to, taken by get() once `settled` is emitted.
    std::optional<CoreAnswer> _answer;
    CoreFailure _failure = CoreFailure::other;
    QString _why;
    bool _done = false;
};

}  // namespace zelk::app
