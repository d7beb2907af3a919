#include "app/services/core_read_link.h"

#include <algorithm>
#include <utility>

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

namespace zelk::app {
namespace {

// What one read from the socket takes at most: the answer's bytes come in pieces of this size,
// each handed to the reader before the next is read.
constexpr qsizetype kReadPiece = 16 * 1024;

}  // namespace

CoreReadLink::CoreReadLink(QUrl base, CoreListenerCheck core, QObject* parent)
    : QObject(parent),
      _base(std::move(base)),
      _core(std::move(core)),
      _readable(new QSocketNotifier(QSocketNotifier::Read, this)),
      _writable(new QSocketNotifier(QSocketNotifier::Write, this)),
      _deadline(new QTimer(this)) {
    _readable->setEnabled(false);
    _writable->setEnabled(false);
    _deadline->setSingleShot(true);
    connect(_readable, &QSocketNotifier::activated, this, [this] {
        ++_wakeUps;
        _onReadable();
    });
    connect(_writable, &QSocketNotifier::activated, this, &CoreReadLink::_onWritable);
    connect(_deadline, &QTimer::timeout, this, [this] {
        if (!_pending) return;
        _drop();
        _finish(std::nullopt, CoreFailure::timeout, QStringLiteral("no answer in time"));
    });
}

CoreReadLink::~CoreReadLink() { _drop(); }

bool CoreReadLink::canReach(const QUrl& base) {
    return base.scheme() == u"http" && !QHostAddress(base.host()).isNull() && base.port(80) > 0;
}

QCoro::Task<CoreAnswer> CoreReadLink::get(QString pathAndQuery, std::chrono::milliseconds limit, ReadAhead ahead,
                                          std::chrono::milliseconds oldest) {
    if (_pending) throw CoreApiError(CoreFailure::other, "the core link is busy");
    const std::string what = "GET " + pathAndQuery.toStdString();
    const QString host = _base.host();
    const QByteArray authority = (host.contains(u':') ? u'[' + host + u']' : host).toUtf8() + ':' +
                                 QByteArray::number(_base.port(80));
    const QByteArray request = "GET " + pathAndQuery.toUtf8() + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    _done = false;
    _answer.reset();
    _deadline->start(limit);
    if (const std::optional<Ahead> sent = std::exchange(_ahead, std::nullopt)) {
        const bool wanted = ahead == ReadAhead::yes && sent->request == request &&
                            std::chrono::steady_clock::now() - sent->sentAt <= oldest;
        if (wanted && _connected()) {
            // Its answer, or part of it, is waiting in the socket; the rest is waited for.
            _pending = Pending{request, true, true, false};
            _reader = CoreAnswerReader();
            _onReadable();
        } else {
            // An answer nobody wants any more: the connection goes with it.
            _drop();
        }
    }
    if (!_pending && !_done) {
        _pending = Pending{request};
        if (_connected()) {
            _pending->reused = true;
            _send();
        } else {
            _open();
        }
    }
    if (!_done) co_await qCoro(this, &CoreReadLink::settled, std::chrono::milliseconds{-1});
    if (!_answer) throw CoreApiError(_failure, what + ": " + _why.toStdString());
    if (ahead == ReadAhead::yes && _connected()) _sendAhead(request);
    co_return *std::exchange(_answer, std::nullopt);
}

void CoreReadLink::_sendAhead(const QByteArray& request) {
    const loopback::Sent sent = loopback::sendSome(_socket, request);
    if (sent.failed || sent.bytes != request.size()) {
        // Nothing half sent stays on the connection; the next read asks anew.
        _drop();
        return;
    }
    _ahead = Ahead{request, std::chrono::steady_clock::now()};
}

void CoreReadLink::_drop() {
    _readable->setEnabled(false);
    _writable->setEnabled(false);
    loopback::closeSocket(_socket);
    _socket = loopback::kNoSocket;
    _connecting = false;
    _ahead.reset();
    _out.clear();
    _in.clear();
}

void CoreReadLink::_open() {
    _drop();
    ++_opened;
    const loopback::Started started = loopback::startConnect(QHostAddress(_base.host()), quint16(_base.port(80)));
    if (started.socket == loopback::kNoSocket) {
        _finish(std::nullopt, CoreFailure::socket, started.error);
        return;
    }
    _socket = started.socket;
    _connecting = !started.connected;
    _readable->setSocket(_socket);
    _writable->setSocket(_socket);
    if (_connecting) {
        _watch();
    } else {
        _onConnectionUp();
    }
}

void CoreReadLink::_onConnectionUp() {
    const QHostAddress address(_base.host());
    const quint16 port = quint16(_base.port(80));
    if (const std::optional<std::string> found = _core.stranger(address, port)) {
        _drop();
        _finish(
            std::nullopt, CoreFailure::socket,
            QStringLiteral("no core on %1:%2 (%3)").arg(address.toString()).arg(port).arg(QString::fromStdString(*found)));
        return;
    }
    _send();
}

void CoreReadLink::_send() {
    if (!_pending || _pending->sent) return;
    _pending->sent = true;
    _reader = CoreAnswerReader();
    _out = _pending->request;
    // Written now, while this thread is awake anyway, rather than at the next turn of the loop.
    _flush();
}

void CoreReadLink::_flush() {
    if (!_out.isEmpty()) {
        const loopback::Sent sent = loopback::sendSome(_socket, _out);
        if (sent.failed) {
            _onClosed(sent.error);
            return;
        }
        _out.remove(0, sent.bytes);
    }
    _watch();
}

void CoreReadLink::_watch() {
    // Written to while there is something to write (or a connection to finish); read from only
    // while an answer is awaited, so nothing wakes this thread between requests.
    _writable->setEnabled(_connecting || !_out.isEmpty());
    _readable->setEnabled(!_connecting && _pending && _pending->sent);
}

void CoreReadLink::_onWritable() {
    if (_connecting) {
        const QString error = loopback::connectError(_socket);
        _connecting = false;
        if (!error.isEmpty()) {
            _onClosed(error);
            return;
        }
        _onConnectionUp();
        return;
    }
    _flush();
}

void CoreReadLink::_onReadable() {
    if (!_pending || !_pending->sent) {
        // The core says nothing unasked: whatever this is, the connection is not trusted further.
        QByteArray unasked;
        const loopback::Received got = loopback::receive(_socket, unasked, 1);
        if (got.bytes > 0 || got.closed || got.failed) _drop();
        return;
    }
    // Only what the answer may still take is read from the socket, a piece at a time, so an
    // answer that does not end costs its limits and no more.
    loopback::Received got;
    bool beyond = false;  // bytes after the answer, which were never asked for
    try {
        while (!_reader.done() && !beyond) {
            _in.clear();
            const qsizetype want = std::min(_reader.wanted(), kReadPiece);
            got = loopback::receive(_socket, _in, want);
            if (got.bytes > 0) _pending->answerStarted = true;
            for (qsizetype at = 0; at < _in.size();) {
                if (_reader.done()) {
                    beyond = true;
                    break;
                }
                at += _reader.take(_in.constData() + at, _in.size() - at);
            }
            _peakHeld = std::max(_peakHeld, _reader.held() + _in.size());
            if (got.closed || got.failed || got.bytes < want) break;
        }
    } catch (const CoreApiError& e) {
        _drop();
        _finish(std::nullopt, e.failure(), QString::fromStdString(e.what()));
        return;
    }
    _in.clear();
    if (!_reader.done()) {
        if (got.closed || got.failed) {
            _onClosed(got.failed ? got.error : QStringLiteral("the core closed the connection"));
        } else {
            _watch();
        }
        return;
    }
    if (!beyond && !got.closed && !got.failed) {
        QByteArray after;
        const loopback::Received more = loopback::receive(_socket, after, 1);
        beyond = more.bytes > 0 || more.closed || more.failed;
    }
    if (_reader.closes() || beyond || got.closed || got.failed) _drop();
    _finish(_reader.answer());
}

void CoreReadLink::_onClosed(QString why) {
    if (!_pending) {
        _drop();
        return;
    }
    // A kept connection the core had already closed: once more over a new one.
    if (_pending->reused && _pending->sent && !_pending->answerStarted) {
        _pending->reused = false;
        _pending->sent = false;
        _open();
        return;
    }
    if (_pending->answerStarted) why = QStringLiteral("the connection closed in the middle of the answer");
    _drop();
    _finish(std::nullopt, CoreFailure::socket, why);
}

void CoreReadLink::_finish(std::optional<CoreAnswer> answer, CoreFailure failure, QString why) {
    _pending.reset();
    _deadline->stop();
    _watch();
    _answer = std::move(answer);
    _failure = failure;
    _why = std::move(why);
    _done = true;
    emit settled();
}

}  // namespace zelk::app
