#pragma once
// Signals turned into calls on a thread of their own: the handler only writes a byte to a pipe.

#include <functional>
#include <initializer_list>

namespace zelk::posix {

// Calls onSignal with the signal's number each time one of signals arrives. Each signal is given
// to one caller only. Handlers do not survive exec, so started programs keep the defaults.
void callOnSignals(std::initializer_list<int> signals, std::function<void(int)> onSignal);

}  // namespace zelk::posix
