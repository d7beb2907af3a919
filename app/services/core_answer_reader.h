#pragma once
// One answer of the core's local API, read as its bytes arrive and never held past its limits:
// a head of at most 16 KiB, then exactly the body its Content-Length announces, at most 1 MiB.
// It reads what the core sends (HTTP/1.x, a Content-Length, no chunks) and refuses anything else
// as soon as the bytes show it, so an endless head or body costs at most the limits however fast
// it comes. No sockets here: the read link feeds it (core_read_link.h), and so does a fuzzer.

#include <QByteArray>
#include <QtGlobal>

#include "app/services/core_http.h"

namespace zelk::app {

class CoreAnswerReader {
public:
    static constexpr qsizetype kHeadLimit = 16 * 1024;  // without the blank line that ends it
    static constexpr qsizetype kBodyLimit = 1024 * 1024;

    // The most bytes take() accepts now: what the head may still grow by, then what remains of the
    // body; 0 once the answer is whole.
    qsizetype wanted() const;
    // Takes bytes of the answer from the front of data, at most wanted(), and gives how many it
    // took (fewer when the head ends inside them: the rest belongs to the body). Throws
    // CoreApiError(protocol) for an answer it does not read; after that it takes nothing more.
    qsizetype take(const char* data, qsizetype size);

    bool done() const { return _state == State::done; }
    // Once done: the answer, and whether it ends its connection (HTTP/1.0, or "Connection: close").
    const CoreAnswer& answer() const { return _answer; }
    bool closes() const { return _closes; }
    // Bytes held now, head and body.
    qsizetype held() const { return _head.size() + _answer.body.size(); }

private:
    enum class State { head, body, done, refused };

    void _readHead(qsizetype headEnd);
    [[noreturn]] void _refuse(const char* why);

    State _state = State::head;
    QByteArray _head;
    qsizetype _length = 0;
    CoreAnswer _answer;
    bool _closes = false;
};

}  // namespace zelk::app
