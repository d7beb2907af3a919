#include "app/services/core_read_link.h"

#include <utility>

#include <QCoro/QCoroSignal>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

namespace zelk::app {
namespace {

// The core's answers are small; anything larger is not the core.
constexpr qsizetype kHeadLimit = 16 * 1024;
constexpr qsizetype kBodyLimit = 1024 * 1024;

[[noreturn]] void malformed(const std::string& what) { throw CoreApiError(CoreFailure::protocol, what); }

struct ParsedAnswer {
    CoreAnswer answer;
    bool close = false;
    qsizetype consumed = 0;
};

bool allDigits(const QByteArray& s) {
    if (s.isEmpty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// One whole answer from the front of `in`; nothing while more bytes are needed. Reads what the
// core sends: HTTP/1.x, a Content-Length, no chunks.
std::optional<ParsedAnswer> takeAnswer(const QByteArray& in) {
    const qsizetype headEnd = in.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (in.size() > kHeadLimit) malformed("answer head over 16 KiB");
        return std::nullopt;
    }
    if (headEnd > kHeadLimit) malformed("answer head over 16 KiB");
    const QList<QByteArray> lines = in.left(headEnd).split('\n');

    ParsedAnswer parsed;
    const QByteArray statusLine = lines.front().trimmed();
    const bool http10 = statusLine.startsWith("HTTP/1.0 ");
    if (!http10 && !statusLine.startsWith("HTTP/1.1 ")) malformed("answer is not HTTP/1.x");
    const QByteArray code = statusLine.mid(9, 3);
    if (!allDigits(code) || code.size() != 3 || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        malformed("answer has no status code");
    }
    parsed.answer.status = code.toInt();
    if (parsed.answer.status < 200) malformed("interim answers are not read here");
    parsed.close = http10;

    std::optional<qsizetype> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) malformed("answer header line without a name");
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            if (!allDigits(value) || value.size() > 8) malformed("answer length is not a number");
            const qsizetype n = value.toLongLong();
            if (length && *length != n) malformed("answer has two lengths");
            length = n;
        } else if (name == "transfer-encoding") {
            malformed("answers in chunks are not read here");
        } else if (name == "connection") {
            const QByteArray v = value.toLower();
            if (v.contains("close")) parsed.close = true;
            if (v.contains("keep-alive")) parsed.close = false;
        }
    }
    if (!length) malformed("answer has no length");
    if (*length > kBodyLimit) malformed("answer over 1 MiB");
    const qsizetype bodyStart = headEnd + 4;
    if (in.size() - bodyStart < *length) return std::nullopt;
    parsed.answer.body = in.mid(bodyStart, *length);
    parsed.consumed = bodyStart + *length;
    return parsed;
}

}  // namespace

CoreReadLink::CoreReadLink(QUrl base, QObject* parent)
    : QObject(parent), _base(std::move(base)), _socket(new QTcpSocket(this)), _deadline(new QTimer(this)) {
    _socket->setProxy(QNetworkProxy::NoProxy);
    _deadline->setSingleShot(true);
    connect(_socket, &QTcpSocket::connected, this, &CoreReadLink::_send);
    connect(_socket, &QTcpSocket::readyRead, this, &CoreReadLink::_onReadable);
    connect(_socket, &QTcpSocket::disconnected, this, &CoreReadLink::_onClosed);
    connect(_socket, &QTcpSocket::errorOccurred, this, [this] {
        // A refused or reset connection; the end of a kept one arrives as `disconnected`.
        if (_socket->state() != QAbstractSocket::ConnectedState) _onClosed();
    });
    connect(_deadline, &QTimer::timeout, this, [this] {
        if (!_pending) return;
        _drop();
        _finish(std::nullopt, CoreFailure::timeout, QStringLiteral("no answer in time"));
    });
}

CoreReadLink::~CoreReadLink() = default;

QCoro::Task<CoreAnswer> CoreReadLink::get(QString pathAndQuery, std::chrono::milliseconds limit) {
    if (_pending) throw CoreApiError(CoreFailure::other, "the core link is busy");
    const std::string what = "GET " + pathAndQuery.toStdString();
    const QString host = _base.host();
    const QByteArray authority = (host.contains(u':') ? u'[' + host + u']' : host).toUtf8() + ':' +
                                 QByteArray::number(_base.port(80));
    _pending = Pending{"GET " + pathAndQuery.toUtf8() + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n"};
    _done = false;
    _answer.reset();
    _deadline->start(limit);
    if (_socket->state() == QAbstractSocket::ConnectedState) {
        _pending->reused = true;
        _send();
    } else {
        _open();
    }
    if (!_done) co_await qCoro(this, &CoreReadLink::settled, std::chrono::milliseconds{-1});
    if (_answer) co_return *std::exchange(_answer, std::nullopt);
    throw CoreApiError(_failure, what + ": " + _why.toStdString());
}

void CoreReadLink::_drop() {
    // abort() reports the end of a connection at once; this client's own ends are not news.
    _dropping = true;
    _socket->abort();
    _dropping = false;
    _in.clear();
}

void CoreReadLink::_open() {
    _drop();
    ++_opened;
    _socket->connectToHost(_base.host(), quint16(_base.port(80)));
}

void CoreReadLink::_send() {
    if (!_pending || _pending->sent) return;
    _pending->sent = true;
    _socket->write(_pending->request);
    // Written now, while this thread is awake anyway, rather than at the next turn of the loop.
    _socket->flush();
}

void CoreReadLink::_onReadable() {
    _in.append(_socket->readAll());
    if (!_pending || !_pending->sent) {
        // The core says nothing unasked: whatever this is, the connection is not trusted further.
        _drop();
        return;
    }
    _pending->answerStarted = true;
    std::optional<ParsedAnswer> parsed;
    try {
        parsed = takeAnswer(_in);
    } catch (const CoreApiError& e) {
        _drop();
        _finish(std::nullopt, e.failure(), QString::fromStdString(e.what()));
        return;
    }
    if (!parsed) return;
    _in.remove(0, parsed->consumed);
    // Bytes beyond the answer were never asked for.
    if (parsed->close || !_in.isEmpty()) {
        _drop();
    }
    _finish(std::move(parsed->answer));
}

void CoreReadLink::_onClosed() {
    if (!_pending || _dropping) return;
    // A kept connection the core had already closed: once more over a new one.
    if (_pending->reused && _pending->sent && !_pending->answerStarted) {
        _pending->reused = false;
        _pending->sent = false;
        _open();
        return;
    }
    const QString why = _pending->answerStarted ? QStringLiteral("the connection closed in the middle of the answer")
                                                : _socket->errorString();
    _drop();
    _finish(std::nullopt, CoreFailure::socket, why);
}

void CoreReadLink::_finish(std::optional<CoreAnswer> answer, CoreFailure failure, QString why) {
    if (!_pending) return;
    _pending.reset();
    _deadline->stop();
    _answer = std::move(answer);
    _failure = failure;
    _why = std::move(why);
    _done = true;
    emit settled();
}

}  // namespace zelk::app
