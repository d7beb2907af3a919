#pragma once
// The TUN bench's row of the engine alone: see engine_alone.cpp.

#include <cstdint>

namespace zelk::engine::bench {

// Runs in a process whose stand-in wintun.dll uses its memory back end
// (ZELK_WINTUN_BACKEND=memory at load); prints its table. 0 on success.
int run_engine_alone(uint64_t mib);

}  // namespace zelk::engine::bench
