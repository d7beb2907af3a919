#pragma once
// Waiting in tests: a condition checked until it holds, with a deadline so that a fault fails
// the test instead of hanging it. The deadline guards against a hang and is no measure of speed:
// keep it long (a loaded CI machine may take seconds for what takes milliseconds here).

#include <chrono>
#include <thread>

namespace zelk::test {

// Checks `done` until it holds or `limit` passes, sleeping `every` between checks; gives whether
// it held. `done` runs on the calling thread.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::minutes(1),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace zelk::test
