#pragma once
// Signals turned into calls on a thread of their own: the handler only writes a byte to a pipe.

#include <functional>
#include <initializer_list>

namespace zelk::runner::posix {

// Calls onSignal each time one of signals arrives. Each signal is given to one caller only.
void callOnSignals(std::initializer_list<int> signals, std::function<void()> onSignal);

}  // namespace zelk::runner::posix
