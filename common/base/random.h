#pragma once
// The system's cryptographic random source.

#include <cstddef>
#include <cstdint>

#include "common/base/result.h"

namespace zelk {

// Fills the buffer completely or reports the source's failure.
Status randomFill(uint8_t* data, size_t size);

}  // namespace zelk
