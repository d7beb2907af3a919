#include "core/orchestrator/orchestrator.h"

namespace zelk::orchestrator {

std::string toString(State s) {
    switch (s) {
    case State::Disconnected: return "disconnected";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Failed: return "failed";
    }
    return "unknown-" + std::to_string(static_cast<int>(s));
}

}  // namespace zelk::orchestrator
