/*
 * Reads one HTTP/1.x answer as its bytes arrive. take() adds bytes to the head until the blank
 * line shows up, _readHead() then checks the status line and headers and fixes the body length,
 * and later take() calls fill the body to exactly that length. wanted() caps each take(), so the
 * head never passes its limit plus the four blank-line bytes and the body never passes its
 * announced length. Every rejection goes through _refuse(), which drops what is held, enters the
 * refused state and throws.
 */
#include "app/services/core_answer_reader.h"

#include <algorithm>
#include <optional>

#include <QList>

namespace zelk::app {
namespace {

// True only for a nonempty run of ASCII digits, so a sign, a space or an empty value never passes;
// used for the status code and Content-Length.
bool allDigits(const QByteArray& s) {
    if (s.isEmpty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The head's allowance counts the four blank-line bytes: with 16,380 bytes held, 16,384 + 4 −
// 16,380 = 8 more may come. The done and refused states want nothing, so take() returns 0 in them.
qsizetype CoreAnswerReader::wanted() const {
    switch (_state) {
    case State::head: return kHeadLimit + 4 - _head.size();
    case State::body: return _length - _answer.body.size();
    case State::done:
    case State::refused: return 0;
    }
    return 0;
}

qsizetype CoreAnswerReader::take(const char* data, qsizetype size) {
    size = std::min(size, wanted());
    if (size <= 0) return 0;
    if (_state == State::body) {
        _answer.body.append(data, size);
        if (_answer.body.size() == _length) _state = State::done;
        return size;
    }
    // The blank line may have begun in what came before.
    const qsizetype from = std::max<qsizetype>(0, _head.size() - 3);
    _head.append(data, size);
    // Searching from three bytes before the new data finds a blank line split across two calls,
    // such as "\r\n\r" at the end of the last call and "\n" at the start of this one.
    const qsizetype headEnd = _head.indexOf("\r\n\r\n", from);
    if (headEnd < 0) {
        // Past this, a blank line still to come would end a head over the limit.
        if (_head.size() >= kHeadLimit + 4) _refuse("answer head over 16 KiB");
        return size;
    }
    // wanted() let these bytes in, but a blank line found past the limit still means the head
    // itself is too long.
    if (headEnd > kHeadLimit) _refuse("answer head over 16 KiB");
    // Bytes after the blank line belong to the body and are not counted as taken. With 10 bytes
    // held, 20 offered and the blank line at 20, the head holds 30 bytes, 30 − 24 = 6 are left
    // over, and 14 are taken, so the caller offers the 6 again.
    const qsizetype taken = size - (_head.size() - (headEnd + 4));
    _head.truncate(headEnd);
    _readHead(headEnd);
    return taken;
}

void CoreAnswerReader::_readHead(qsizetype headEnd) {
    const QList<QByteArray> lines = _head.left(headEnd).split('\n');
    const QByteArray statusLine = lines.front().trimmed();
    const bool http10 = statusLine.startsWith("HTTP/1.0 ");
    if (!http10 && !statusLine.startsWith("HTTP/1.1 ")) _refuse("answer is not HTTP/1.x");
    // For "HTTP/1.1 200 OK" the code is bytes 9 to 11, "200", and byte 12 must be a space whenever
    // more follows, so "HTTP/1.1 2000" is refused.
    const QByteArray code = statusLine.mid(9, 3);
    if (!allDigits(code) || code.size() != 3 || (statusLine.size() > 12 && statusLine[12] != ' ')) {
        _refuse("answer has no status code");
    }
    _answer.status = code.toInt();
    if (_answer.status < 200) _refuse("interim answers are not read here");
    // HTTP/1.0 closes by default, and only a keep-alive header below keeps its connection open.
    _closes = http10;

    std::optional<qsizetype> length;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        // The split on '\n' left a '\r' on each line, which trimming removes. A line with no
        // colon, or a colon in first place, has no name.
        if (colon <= 0) _refuse("answer header line without a name");
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length") {
            // At most eight digits keeps the value below 100,000,000, so toLongLong cannot
            // overflow. The 1 MiB limit is checked after the loop, and a repeated length with the
            // same value is accepted.
            if (!allDigits(value) || value.size() > 8) _refuse("answer length is not a number");
            const qsizetype n = value.toLongLong();
            if (length && *length != n) _refuse("answer has two lengths");
            length = n;
        } else if (name == "transfer-encoding") {
            _refuse("answers in chunks are not read here");
        } else if (name == "connection") {
            const QByteArray v = value.toLower();
            if (v.contains("close")) _closes = true;
            // When both words appear, keep-alive wins because it is checked second.
            if (v.contains("keep-alive")) _closes = false;
        }
    }
    if (!length) _refuse("answer has no length");
    if (*length > kBodyLimit) _refuse("answer over 1 MiB");
    _head.clear();
    // Frees the head's memory, so from here on held() counts only the body.
    _head.squeeze();
    _length = *length;
    _answer.body.reserve(_length);
    _state = _length == 0 ? State::done : State::body;
}

// The refused state makes wanted() 0, so after the throw every take() returns 0 and the reader
// holds nothing.
void CoreAnswerReader::_refuse(const char* why) {
    _state = State::refused;
    _head.clear();
    _answer = CoreAnswer{};
    throw CoreApiError(CoreFailure::protocol, why);
}

}  // namespace zelk::app
