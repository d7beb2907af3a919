#pragma once
// Reads from the core's local API over one kept-alive connection, on the thread that owns it.
//
// The statistics are asked every second while connected. Through Qt's HTTP client each request
// opens a connection and wakes two threads several times (the client's own thread and the
// caller's); here a sample costs the caller's thread its timer and one read of the answer, and
// the core one read of the request. A caller that can take each answer one period late (nobody
// sees the figures) reads ahead: the next request goes out with this one's answer taken, and its
// answer waits in the socket, unwatched, until the next read comes for it, so a sample wakes the
// caller once. GET only: a request that finds the kept connection closed by the core (its idle
// limit, a restart) before any byte of an answer is sent once more over a new connection, which
// is harmless for a read.

#include <chrono>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include "app/services/core_answer_reader.h"
#include "app/services/core_http.h"
#include "app/services/core_listener.h"
#include "app/services/loopback_socket.h"

class QSocketNotifier;
class QTimer;

namespace zelk::app {

enum class ReadAhead {
    no,   // asked now, answered now
    yes,  // the answer to this request sent ahead by the previous read, if there is one and it is
          // not too old (see get); the next request is sent ahead at once
};

class CoreReadLink : public QObject {
    Q_OBJECT

public:
    // base: "http://<address>:<port>" of the core, the address a literal (see canReach). Each
    // connection, once up, is checked against `core` before its first request (core_listener.h).
    explicit CoreReadLink(QUrl base, CoreListenerCheck core = CoreListenerCheck::inFolder(), QObject* parent = nullptr);
    // Whether this client can read from `base`: plain HTTP to an IP address.
    static bool canReach(const QUrl& base);
    ~CoreReadLink() override;

    // Whether a request is under way (one at a time; a caller that finds it busy asks otherwise).
    bool busy() const { return _pending.has_value(); }

    // GET pathAndQuery: whatever status came back, as sendToCore gives it. Throws CoreApiError
    // when no status arrives within `limit`: socket (nobody listening, the listener not the core,
    // the connection closed before a whole answer), protocol (an answer this client does not read: not HTTP/1.x, no
    // length, over 1 MiB) or timeout.
    // With ReadAhead::yes an answer sent ahead more than `oldest` ago is thrown away and asked
    // again; a read of something else, or ReadAhead::no, throws any answer sent ahead away.
    QCoro::Task<CoreAnswer> get(QString pathAndQuery, std::chrono::milliseconds limit, ReadAhead ahead = ReadAhead::no,
                                std::chrono::milliseconds oldest = std::chrono::seconds(2));

    // Connections opened so far (for tests: a kept connection is not counted again).
    int connectionsOpened() const { return _opened; }
    // Times the socket woke this thread with bytes or its end (for tests: an answer sent ahead
    // wakes nobody).
    int wakeUps() const { return _wakeUps; }
    // The most bytes of an answer held at once (for tests: an answer that never ends holds its
    // limits, no more).
    qsizetype peakHeld() const { return _peakHeld; }

signals:
    void settled();

private:
    struct Pending {
        QByteArray request;
        bool reused = false;  // sent over a connection kept from an earlier request
        bool sent = false;
        bool answerStarted = false;
    };

    struct Ahead {
        QByteArray request;
        std::chrono::steady_clock::time_point sentAt;
    };

    bool _connected() const { return _socket != loopback::kNoSocket && !_connecting; }
    void _drop();
    void _open();
    void _onConnectionUp();
    void _send();
    void _flush();
    void _watch();
    void _onWritable();
    void _onReadable();
    void _onClosed(QString why);
    void _sendAhead(const QByteArray& request);
    void _finish(std::optional<CoreAnswer> answer, CoreFailure failure = CoreFailure::other, QString why = {});

    QUrl _base;
    CoreListenerCheck _core;
    loopback::Descriptor _socket = loopback::kNoSocket;
    bool _connecting = false;
    QSocketNotifier* _readable;
    QSocketNotifier* _writable;
    QTimer* _deadline;
    std::optional<Pending> _pending;
    std::optional<Ahead> _ahead;
    QByteArray _out;
    QByteArray _in;  // the piece read last
    CoreAnswerReader _reader;
    qsizetype _peakHeld = 0;
    int _opened = 0;
    int _wakeUps = 0;

    // What the last request came to, taken by get() once `settled` is emitted.
    std::optional<CoreAnswer> _answer;
    CoreFailure _failure = CoreFailure::other;
    QString _why;
    bool _done = false;
};

}  // namespace zelk::app
