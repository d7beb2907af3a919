#include "common/serve/connection_slots.h"

#include <utility>

namespace zelk::serve {

ConnectionSlots::ConnectionSlots(size_t cap, std::function<void()> wakeAcceptor)
    : cap_(cap), wakeAcceptor_(std::move(wakeAcceptor)) {}

bool ConnectionSlots::hasRoom() {
    std::lock_guard lock(mu_);
    if (taken_ < cap_ || first_ != nullptr) return true;
    acceptorWaits_ = true;
    return false;
}

bool ConnectionSlots::admit(Slot& s) {
    std::lock_guard lock(mu_);
    if (taken_ >= cap_) {
        Slot* victim = first_;
        if (victim == nullptr) {
            acceptorWaits_ = true;
            return false;
        }
        unlink(*victim);
        victim->closed_ = true;
        victim->counted_ = false;
        --taken_;
        victim->close();
    }
    ++taken_;
    s.counted_ = true;
    return true;
}

bool ConnectionSlots::waiting(Slot& s) {
    std::lock_guard lock(mu_);
    if (s.closed_) return false;
    if (s.waiting_) unlink(s);
    s.prev_ = last_;
    s.next_ = nullptr;
    (last_ ? last_->next_ : first_) = &s;
    last_ = &s;
    s.waiting_ = true;
    ++waitingCount_;
    wakeLocked();
    return true;
}

bool ConnectionSlots::busy(Slot& s) {
    std::lock_guard lock(mu_);
    if (s.closed_) return false;
    if (s.waiting_) unlink(s);
    return true;
}

void ConnectionSlots::leave(Slot& s) {
    std::lock_guard lock(mu_);
    if (s.waiting_) unlink(s);
    if (s.counted_) {
        s.counted_ = false;
        --taken_;
        wakeLocked();
    }
}

size_t ConnectionSlots::taken() const {
    std::lock_guard lock(mu_);
    return taken_;
}

size_t ConnectionSlots::waitingCount() const {
    std::lock_guard lock(mu_);
    return waitingCount_;
}

void ConnectionSlots::unlink(Slot& s) {
    (s.prev_ ? s.prev_->next_ : first_) = s.next_;
    (s.next_ ? s.next_->prev_ : last_) = s.prev_;
    s.prev_ = s.next_ = nullptr;
    s.waiting_ = false;
    --waitingCount_;
}

void ConnectionSlots::wakeLocked() {
    if (!acceptorWaits_) return;
    acceptorWaits_ = false;
    wakeAcceptor_();
}

}  // namespace zelk::serve
