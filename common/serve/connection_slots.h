#pragma once
// The connection cap of a local server that any process on the machine may connect to. A
// client that holds a connection without sending a request, or without taking its answer, must
// not keep others out: at the cap, the connection that has waited longest on its client (a new
// one before its first byte or within its head, a kept-alive one between requests, or one whose
// answer waits for the client to read it) is closed to make room. Only when every connection is
// busy with a request (its body, its handler, or an answer the client is taking) does a new one
// wait for a slot.
//
// Thread-safe, free of any I/O library: the server calls in from its accept loop and from its
// connections, and closes a connection through Slot::close().

#include <cstddef>
#include <functional>
#include <mutex>

namespace zelk::serve {

class ConnectionSlots;

// One connection's place. close() is called with the slots' lock held, from whichever thread
// took the slot back: it must only hand the closing to the connection's own executor (a post).
class Slot {
public:
    virtual ~Slot() = default;

protected:
    virtual void close() = 0;

private:
    friend class ConnectionSlots;
    Slot* prev_ = nullptr;  // the waiting list, longest waiting first
    Slot* next_ = nullptr;
    bool waiting_ = false;
    bool closed_ = false;  // taken back to make room
    bool counted_ = false;
};

class ConnectionSlots {
public:
    // wakeAcceptor is called (with the lock held) when an accept loop that found no room may
    // find some now; it must only post the wake-up.
    ConnectionSlots(size_t cap, std::function<void()> wakeAcceptor);
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    // Whether a new connection would get a slot now (one is free or can be taken back). When
    // not, the next slot freed or connection waiting calls wakeAcceptor.
    bool hasRoom();
    // Gives s a slot, taking back the longest-waiting one at the cap. False when there is no
    // room: wait for wakeAcceptor and try again. s starts out busy.
    bool admit(Slot& s);
    // s now waits on its client (for a request head, or to take an answer). False when s has
    // been taken back (it is being closed).
    bool waiting(Slot& s);
    // s has what it waited for and is busy. False when s was taken back meanwhile: drop it.
    bool busy(Slot& s);
    // s has ended; its slot is free.
    void leave(Slot& s);

    size_t taken() const;
    size_t waitingCount() const;

private:
    void unlink(Slot& s);
    void wakeLocked();

    const size_t cap_;
    const std::function<void()> wakeAcceptor_;
    mutable std::mutex mu_;
    size_t taken_ = 0;
    size_t waitingCount_ = 0;
    Slot* first_ = nullptr;
    Slot* last_ = nullptr;
    bool acceptorWaits_ = false;
};

}  // namespace zelk::serve
