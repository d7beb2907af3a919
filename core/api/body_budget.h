#pragma once
// What the local API's request bodies may take of memory, all of them together: a body is
// charged as its bytes arrive, not as they are announced.

#include <atomic>
#include <cstddef>

namespace zelk::api {

// The bytes of all request bodies being read or handled, shared by every connection.
class BodyBudget {
public:
    explicit BodyBudget(size_t limit) : limit_(limit) {}

    bool take(size_t n) {
        size_t used = used_.load();
        do {
            if (n > limit_ || used > limit_ - n) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    void give(size_t n) { used_.fetch_sub(n); }
    size_t used() const { return used_.load(); }

private:
    const size_t limit_;
    std::atomic<size_t> used_{0};
};

// One request's share of the budget: it grows as the body arrives, and is given back when the
// request goes.
class BodyShare {
public:
    explicit BodyShare(BodyBudget& budget) : budget_(budget) {}
    ~BodyShare() { reset(); }
    BodyShare(const BodyShare&) = delete;
    BodyShare& operator=(const BodyShare&) = delete;

    bool growTo(size_t n) {
        if (n <= held_) return true;
        if (!budget_.take(n - held_)) return false;
        held_ = n;
        return true;
    }
    void reset() {
        if (held_) budget_.give(held_);
        held_ = 0;
    }
    size_t size() const { return held_; }

private:
    BodyBudget& budget_;
    size_t held_ = 0;
};

}  // namespace zelk::api
